-- Neovim's half of tests/editors/records.py: carries out the steps of the
-- file named by $CMDPACK_RECORDS_TEST, one by one, in the buffer of the step's
-- name, and writes an answer for each: what the buffer is and what was said.
local file = assert(io.open(os.getenv('CMDPACK_RECORDS_TEST'), 'rb'))
local config = vim.fn.json_decode(file:read('*a'))
file:close()

local said = {}
vim.notify = function(message)
  table.insert(said, message)
end

local buffers = {}
local answers = {}

local function answer(step, buf, extra)
  local entry = {
    op = step.op,
    message = table.concat(said, '\n'),
    modified = buf and vim.api.nvim_buf_is_valid(buf) and vim.bo[buf].modified or false,
    filetype = buf and vim.api.nvim_buf_is_valid(buf) and vim.bo[buf].filetype or '',
    records = buf and vim.api.nvim_buf_is_valid(buf) and vim.b[buf].cmdscript_records ~= nil or false,
  }
  for k, v in pairs(extra or {}) do
    entry[k] = v
  end
  table.insert(answers, entry)
  said = {}
end

-- What the editor is doing, in the progress file, for records.py to say if
-- Neovim, with its server, falls idle before it is done.
local function doing(what)
  local progress = assert(io.open(config.progress, 'wb'))
  progress:write(what)
  progress:close()
end

-- Once a script's buffer has the server, its diagnostics come: where the
-- step says the script has some, they are waited for, however long that
-- takes. Neovim looks again after each event and sleeps in between.
local function diagnostics(buf, step)
  if step.diagnostics then
    doing(string.format('the diagnostics of %s, at step %d', step.name, #answers))
    local forever = 2 ^ 31 - 1
    while not vim.wait(forever, function() return #vim.diagnostic.get(buf) > 0 end, forever) do
    end
  end
  return #vim.diagnostic.get(buf)
end

local ok, failure = pcall(function()
  for _, step in ipairs(config.steps) do
    local buf = buffers[step.name]
    local extra = {}
    doing(string.format('the end of step %d (%s of %s)', #answers, step.op, step.name))
    if step.op == 'open' then
      vim.cmd('edit ++binary ' .. vim.fn.fnameescape(step.file))
      buf = vim.api.nvim_get_current_buf()
      vim.cmd('CmdUnpack ' .. step.order)
    elseif step.op == 'visit' then
      vim.cmd('edit ' .. vim.fn.fnameescape(step.file))
      buf = vim.api.nvim_get_current_buf()
    elseif step.op == 'setline' then
      vim.api.nvim_buf_set_lines(buf, step.line, step.line + 1, false, { step.text })
    elseif step.op == 'append' then
      local last = vim.api.nvim_buf_line_count(buf)
      local lines = vim.split(step.text:gsub('\n$', ''), '\n', { plain = true })
      vim.api.nvim_buf_set_lines(buf, last, last, false, lines)
    elseif step.op == 'save' then
      if step.force then
        vim.bo[buf].modified = true
      end
      vim.cmd('write')
    elseif step.op == 'revert' then
      vim.cmd('edit!')
    elseif step.op == 'revert-ask' then
      -- A modified buffer is not read again without a bang.
      local _, refused = pcall(vim.cmd, 'edit')
      table.insert(said, tostring(refused))
    elseif step.op == 'append-to' then
      vim.cmd('write >> ' .. vim.fn.fnameescape(step.file))
    elseif step.op == 'write-lines' then
      vim.cmd('1,2write ' .. vim.fn.fnameescape(step.file))
    elseif step.op == 'saveas' then
      vim.cmd('saveas! ' .. vim.fn.fnameescape(step.file))
    elseif step.op == 'pack' then
      vim.cmd('CmdPack')
    elseif step.op == 'write' then
      -- The buffer's bytes as they are, to another file.
      vim.cmd('write! ' .. vim.fn.fnameescape(step.file))
    elseif step.op == 'close' then
      vim.cmd('bwipeout!')
    end
    buffers[step.name] = buf
    if step.snapshot then
      -- The file as this step left it, for records.py to compare.
      local from = assert(io.open(step.snapshot, 'rb'))
      local to = assert(io.open(step.copy, 'wb'))
      to:write(from:read('*a'))
      from:close()
      to:close()
    end
    if (step.op == 'open' or step.op == 'visit' or step.op == 'revert') and vim.b[buf].cmdscript_records then
      extra.diagnostics = diagnostics(buf, step)
    end
    answer(step, step.op ~= 'close' and buf or nil, extra)
  end
end)
if not ok then
  table.insert(answers, { op = 'failed', message = tostring(failure) })
end
local out = assert(io.open(config.answers, 'wb'))
out:write(vim.fn.json_encode(answers))
out:close()
vim.cmd(ok and 'qall!' or 'cquit!')
