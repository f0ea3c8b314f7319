-- :CmdUnpack [-b | -l] and :CmdPack: a record stream's buffer as its script
-- and back; the streams named in g:cmdscript_records open as scripts.
vim.api.nvim_create_user_command('CmdUnpack', function(args)
  require('cmdscript.records').unpack(0, args.args)
end, { nargs = '?', complete = function() return { '-b', '-l' } end,
       desc = "the buffer's record stream as its command script" })
vim.api.nvim_create_user_command('CmdPack', function()
  require('cmdscript.records').pack(0)
end, { nargs = 0, desc = "the buffer's command script as the record stream" })
if type(vim.g.cmdscript_records) == 'table' then
  require('cmdscript.records').setup(vim.g.cmdscript_records)
end
