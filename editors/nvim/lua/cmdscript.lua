-- cmdlint --lsp for cmdpack's command scripts: one client for every script's
-- buffer, and for it, unless they are mapped, K for a hover, gra for the code
-- actions, ]d and [d for the next and the previous diagnostic and <C-w>d for
-- the line's diagnostics in full (Neovim 0.10's keys, which 0.7 lacks).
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

-- Neovim's virtual text shows the message of one diagnostic a line, the last,
-- and the window's edge cuts it: "0x1F is 31, so write 31" hid behind the
-- error that follows it. For the server's diagnostics, each line's are made
-- one, their messages the most severe first, and by their place after that.
local function one_a_line(diagnostics, opts)
  -- Each message set apart by the virtual text's own prefix.
  local shown = opts and opts.virtual_text
  local separator = ' ' .. (type(shown) == 'table' and type(shown.prefix) == 'string' and shown.prefix or '■') .. ' '
  local lines, order = {}, {}
  for i, d in ipairs(diagnostics) do
    if not lines[d.lnum] then
      lines[d.lnum] = {}
      table.insert(order, d.lnum)
    end
    table.insert(lines[d.lnum], { d = d, i = i })
  end
  local merged = {}
  for _, lnum in ipairs(order) do
    local line = lines[lnum]
    table.sort(line, function(a, b)
      if a.d.severity ~= b.d.severity then
        return a.d.severity < b.d.severity
      end
      if a.d.col ~= b.d.col then
        return a.d.col < b.d.col
      end
      return a.i < b.i
    end)
    local messages = {}
    for _, entry in ipairs(line) do
      table.insert(messages, entry.d.message)
    end
    table.insert(merged, vim.tbl_extend('force', line[1].d, { message = table.concat(messages, separator) }))
  end
  return merged
end

local virtual_text = vim.diagnostic.handlers.virtual_text
vim.diagnostic.handlers.virtual_text = {
  show = function(namespace, bufnr, diagnostics, opts)
    if client_id and namespace == vim.lsp.diagnostic.get_namespace(client_id) then
      diagnostics = one_a_line(diagnostics, opts)
    end
    return virtual_text.show(namespace, bufnr, diagnostics, opts)
  end,
  hide = virtual_text.hide,
}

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
  map(bufnr, ']d', vim.diagnostic.goto_next, 'cmdlint: the next diagnostic')
  map(bufnr, '[d', vim.diagnostic.goto_prev, 'cmdlint: the previous diagnostic')
  map(bufnr, '<C-w>d', vim.diagnostic.open_float, "cmdlint: the line's diagnostics in full")
end

return M
