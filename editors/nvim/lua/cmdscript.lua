-- cmdlint --lsp for cmdpack's command scripts: one client for every script's
-- buffer, K for a hover and gra for the code actions, unless they are mapped.
local M = {}

local client_id
local told = false

local function client()
  if client_id and vim.lsp.get_client_by_id(client_id) then
    return client_id
  end
  client_id = vim.lsp.start_client({ name = 'cmdlint', cmd = { 'cmdlint', '--lsp' } })
  return client_id
end

local function map(bufnr, lhs, rhs, desc)
  if vim.fn.maparg(lhs, 'n') == '' then
    vim.keymap.set('n', lhs, rhs, { buffer = bufnr, desc = desc })
  end
end

function M.attach(bufnr)
  if vim.fn.executable('cmdlint') ~= 1 then
    if not told then
      told = true
      vim.notify('cmdscript: cmdlint is not on PATH: no diagnostics, hovers or quick fixes', vim.log.levels.WARN)
    end
    return
  end
  local id = client()
  if not id then
    return
  end
  vim.lsp.buf_attach_client(bufnr, id)
  map(bufnr, 'K', vim.lsp.buf.hover, 'cmdlint: the record of the command under the cursor')
  map(bufnr, 'gra', vim.lsp.buf.code_action, 'cmdlint: the quick fixes here')
end

return M
