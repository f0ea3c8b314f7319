-- cmdpack's command scripts: comments, and cmdlint's language server.
if vim.b.did_ftplugin then
  return
end
vim.b.did_ftplugin = 1
vim.bo.comments = ':#'
vim.bo.commentstring = '# %s'
vim.b.undo_ftplugin = 'setlocal comments< commentstring<'
require('cmdscript').attach(vim.api.nvim_get_current_buf())
