-- A record stream edited as its script, as the gzip plugin edits a compressed
-- file: :CmdUnpack puts cmdunpack's script of the buffer's bytes in their
-- place, a cmdscript buffer with the server attached, and writing it writes
-- the records that cmdpack makes of the script (through cmdswap for a stream
-- of the other byte order), never the script's text. :CmdPack puts the
-- records back in the buffer.
local M = {}

local uv = vim.loop

-- Runs argv with input on its standard input, until it ends: its standard
-- output, its standard error and its status.
local function run(argv, input)
  local stdin, stdout, stderr = uv.new_pipe(false), uv.new_pipe(false), uv.new_pipe(false)
  local out, err, status, open = {}, {}, nil, 2
  local handle, why = uv.spawn(argv[1], { args = vim.list_slice(argv, 2), stdio = { stdin, stdout, stderr } },
    function(code, signal)
      status = signal ~= 0 and 128 + signal or code
    end)
  if not handle then
    stdin:close()
    stdout:close()
    stderr:close()
    return '', argv[1] .. ': ' .. tostring(why), 127
  end
  local function into(chunks)
    return function(_, data)
      if data then
        chunks[#chunks + 1] = data
      else
        open = open - 1
      end
    end
  end
  stdout:read_start(into(out))
  stderr:read_start(into(err))
  stdin:write(input)
  stdin:shutdown(function()
    stdin:close()
  end)
  vim.wait(2 ^ 31 - 1, function()
    return status ~= nil and open == 0
  end, 5)
  handle:close()
  stdout:close()
  stderr:close()
  return table.concat(out), table.concat(err), status or 130
end

-- The buffer's bytes, as they would be written with 'binary': its lines, and
-- a newline after the last where 'eol' says so. (The API gives and takes a
-- zero byte in a line as it is.)
local function bytes_of(buf)
  local lines = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
  local bytes = table.concat(lines, '\n')
  if vim.bo[buf].eol and bytes ~= '' then
    bytes = bytes .. '\n'
  end
  return bytes
end

-- Puts bytes in the buffer in place of its lines, with no undo step back to
-- what it held, which is another format; whether it counts as modified stays.
local function set_bytes(buf, bytes)
  local eol = bytes:sub(-1) == '\n'
  local lines = vim.split(eol and bytes:sub(1, -2) or bytes, '\n', { plain = true })
  local modified, levels = vim.bo[buf].modified, vim.bo[buf].undolevels
  vim.bo[buf].undolevels = -1
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, lines)
  vim.bo[buf].undolevels = levels
  vim.bo[buf].eol = eol
  vim.bo[buf].modified = modified
end

local function say(text, level)
  vim.notify('cmdscript: ' .. text, level or vim.log.levels.ERROR)
end

-- Whether this host writes its integers big-endian, as cmdpack writes them.
local host_big
local function host_is_big()
  if host_big == nil then
    host_big = run({ 'cmdpack' }, 'd A 1\n'):byte(3) == 0
  end
  return host_big
end

-- The records of the buffer's script, in the order the stream was read in, or
-- nil and why not: where cmdpack stops, cmdlint's error, with its line.
local function records_of(buf, order)
  local script = bytes_of(buf)
  local records, err, status = run({ 'cmdpack' }, script)
  if status ~= 0 then
    local said = run({ 'cmdlint', '--format=gnu', '-' }, script)
    local line, message = said:match('^<stdin>:(%d+:%d+): error: ([^\n]*)')
    if not line then
      line, message = said:match('\n<stdin>:(%d+:%d+): error: ([^\n]*)')
    end
    return nil, line and ('line ' .. line .. ': ' .. message) or vim.trim(err)
  end
  if (order == '-b' and not host_is_big()) or (order == '-l' and host_is_big()) then
    records, err, status = run({ 'cmdswap' }, records)
    if status ~= 0 then
      return nil, vim.trim(err)
    end
  end
  return records
end

-- What the write checks the file against: it is still the file that was read.
local function identity(path)
  local stat = uv.fs_stat(path)
  return stat and table.concat({ stat.dev, stat.ino, stat.size, stat.mtime.sec, stat.mtime.nsec }, ':')
end

-- Writes bytes over the file at path, in place (or a new file, with the
-- permission bits of the umask).
local function write_in_place(path, bytes)
  local fd, why = uv.fs_open(path, 'w', 438)
  if not fd then
    return nil, why
  end
  -- At the file's position, which a FIFO or a device has no other of.
  local written, failed = uv.fs_write(fd, bytes, -1)
  uv.fs_close(fd)
  return written == #bytes or nil, failed or 'written short'
end

-- Writes bytes to path whole: to a new file beside it, renamed over it with
-- its permission bits, so that a failure leaves it as it was. A file of more
-- than one name is written in place, which keeps its names one file, and so
-- is a file whose owner or group the new one does not have (another user's,
-- or a shared group's), which a rename would give away, what is no regular
-- file (a FIFO, a device), which a rename would replace, and a new one.
local function write_file(path, bytes)
  path = uv.fs_realpath(path) or path
  local stat = uv.fs_stat(path)
  if not stat or stat.type ~= 'file' or stat.nlink > 1 then
    return write_in_place(path, bytes)
  end
  local dir, name = vim.fn.fnamemodify(path, ':h'), vim.fn.fnamemodify(path, ':t')
  local fd, temp = uv.fs_mkstemp(dir .. '/.' .. name .. '.XXXXXX')
  if not fd then
    return nil, temp
  end
  local made = uv.fs_fstat(fd)
  if not made or made.uid ~= stat.uid or made.gid ~= stat.gid then
    uv.fs_close(fd)
    uv.fs_unlink(temp)
    return write_in_place(path, bytes)
  end
  local written, why = uv.fs_write(fd, bytes, 0)
  local done = written == #bytes and uv.fs_fsync(fd)
  uv.fs_close(fd)
  if done then
    done, why = uv.fs_chmod(temp, stat.mode % 4096)
  end
  if done then
    done, why = uv.fs_rename(temp, path)
  end
  if not done then
    uv.fs_unlink(temp)
    return nil, why or 'written short'
  end
  return true
end

local function write(buf, target, bang)
  local state = vim.b[buf].cmdscript_records
  local records, why = records_of(buf, state.order)
  if not records then
    say('not written, since cmdpack stops on the script: ' .. why)
    return
  end
  local full = vim.fn.fnamemodify(target, ':p')
  local own = full == vim.fn.fnamemodify(vim.api.nvim_buf_get_name(buf), ':p')
  -- A new name (:saveas, :file) is checked by Vim itself before it writes.
  if own and not bang and full == state.path and identity(target) ~= state.identity then
    say('not written: the file changed since it was read (:w! writes it)')
    return
  end
  local done, failed = write_file(target, records)
  if not done then
    say('not written: ' .. target .. ': ' .. tostring(failed))
    return
  end
  if own then
    state.path, state.identity = full, identity(target)
    vim.b[buf].cmdscript_records = state
    vim.bo[buf].modified = false
  end
  vim.notify(string.format('"%s" %dB written as records', vim.fn.fnamemodify(target, ':~:.'), #records))
end

-- Turns the buffer, a stream read with 'binary', into its script; order is
-- '' for the host's byte order, '-b' or '-l'. A stream that cmdunpack cannot
-- read stays as it is, and cmdunpack's error says why.
function M.unpack(buf, order)
  buf = buf ~= 0 and buf or vim.api.nvim_get_current_buf()
  if vim.b[buf].cmdscript_records then
    say('the buffer already holds the script of its records (:CmdPack puts them back)', vim.log.levels.WARN)
    return
  end
  if order ~= '' and order ~= '-b' and order ~= '-l' then
    say(':CmdUnpack takes -b, -l or nothing, not ' .. order)
    return
  end
  if not vim.bo[buf].binary then
    if vim.bo[buf].modified or buf ~= vim.api.nvim_get_current_buf() or vim.api.nvim_buf_get_name(buf) == '' then
      say("the buffer was not read with 'binary', so its bytes are not the stream's (:edit ++binary reads them)")
      return
    end
    vim.cmd('edit ++binary')
  end
  local argv = { 'cmdunpack' }
  if order ~= '' then
    argv[2] = order
  end
  local script, err, status = run(argv, bytes_of(buf))
  if status ~= 0 then
    say('not turned into its script: ' .. vim.trim(err))
    return
  end
  local path = vim.api.nvim_buf_get_name(buf)
  vim.b[buf].cmdscript_records = {
    order = order,
    filetype = vim.bo[buf].filetype,
    path = vim.fn.fnamemodify(path, ':p'),
    identity = identity(path),
  }
  set_bytes(buf, script)
  local group = vim.api.nvim_create_augroup('cmdscript_records_' .. buf, { clear = true })
  vim.api.nvim_create_autocmd('BufWriteCmd', {
    group = group,
    buffer = buf,
    callback = function(args)
      write(buf, args.file, vim.v.cmdbang == 1)
    end,
  })
  -- Some of the lines (:1,5w FILE), or the buffer added to a file (:w >> FILE),
  -- would be written as the script's text: they are not written at all.
  vim.api.nvim_create_autocmd({ 'FileWriteCmd', 'FileAppendCmd' }, {
    group = group,
    buffer = buf,
    callback = function(args)
      say('not written: ' .. args.file .. ': the script is written whole, as its records (:w FILE)')
    end,
  })
  -- Read again (:edit), the buffer holds the stream's bytes: its script again.
  vim.api.nvim_create_autocmd('BufReadPost', {
    group = group,
    buffer = buf,
    callback = function()
      vim.api.nvim_del_augroup_by_id(group)
      vim.b[buf].cmdscript_records = nil
      M.unpack(buf, order)
    end,
  })
  vim.bo[buf].filetype = 'cmdscript'
end

-- Puts the records of the buffer's script back in the buffer, as the stream's
-- bytes. A script that cmdpack stops on stays, and the message says where.
function M.pack(buf)
  buf = buf ~= 0 and buf or vim.api.nvim_get_current_buf()
  local state = vim.b[buf].cmdscript_records
  if not state then
    say('the buffer holds no script of records (:CmdUnpack makes one)')
    return
  end
  local records, why = records_of(buf, state.order)
  if not records then
    say('not packed, since cmdpack stops on the script: ' .. why)
    return
  end
  for _, client in pairs(vim.lsp.buf_get_clients(buf)) do
    vim.diagnostic.reset(vim.lsp.diagnostic.get_namespace(client.id), buf)
    vim.lsp.buf_detach_client(buf, client.id)
  end
  vim.api.nvim_del_augroup_by_name('cmdscript_records_' .. buf)
  vim.b[buf].cmdscript_records = nil
  set_bytes(buf, records)
  vim.bo[buf].filetype = state.filetype
end

-- Streams named by the patterns of g:cmdscript_records, a dictionary of a
-- pattern and the byte order ('', '-b' or '-l'), are opened as their scripts.
function M.setup(patterns)
  local group = vim.api.nvim_create_augroup('cmdscript_records', { clear = true })
  for pattern, order in pairs(patterns) do
    vim.api.nvim_create_autocmd({ 'BufReadPre', 'BufNewFile' }, {
      group = group,
      pattern = pattern,
      command = 'setlocal binary',
    })
    vim.api.nvim_create_autocmd({ 'BufReadPost', 'BufNewFile' }, {
      group = group,
      pattern = pattern,
      callback = function(args)
        if not vim.b[args.buf].cmdscript_records then
          M.unpack(args.buf, order)
        end
      end,
    })
  end
end

return M
