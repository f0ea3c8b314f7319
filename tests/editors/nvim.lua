-- Neovim's half of tests/editors/run.py, for Neovim 0.7 on, started with a
-- fresh HOME and the installed runtime files on XDG_DATA_DIRS, so that the
-- set-up is the installed one alone. It opens the script, waits for each state
-- that run.py describes in the file named by $CMDLINT_EDITOR_TEST, hovers,
-- reads the virtual text, tries the keys of the diagnostics (]d, [d and
-- <C-w>d), applies the code action, types, applies fix-all, opens a script of its own
-- and formats it, then opens the scripts of odd bytes, saves
-- each unchanged, and writes what it saw for run.py to check. Each wait is for
-- its state, for as long as it takes; what it waits for and what it has seen
-- so far are in the progress file, for run.py to say if Neovim, with its
-- server, falls idle before the state comes.
-- Read whole with io, since readfile() drops a byte order mark wherever it stands.
local file = assert(io.open(os.getenv('CMDLINT_EDITOR_TEST'), 'rb'))
local config = vim.fn.json_decode(file:read('*a'))
file:close()
local results = {}
local published = {} -- by URI, the diagnostics as the server last sent them

-- The published diagnostics kept aside before Neovim's own handler turns them
-- into its own.
local publish = vim.lsp.handlers['textDocument/publishDiagnostics']
vim.lsp.handlers['textDocument/publishDiagnostics'] = function(err, result, ctx, handler_config)
  published[result.uri] = result.diagnostics
  return publish(err, result, ctx, handler_config)
end

local function cmdlint_clients()
  local ids = {}
  for _, client in pairs(vim.lsp.get_active_clients()) do
    if client.name == 'cmdlint' then
      table.insert(ids, client.id)
    end
  end
  return ids
end

local function observe()
  local buf = vim.api.nvim_get_current_buf()
  local seen = {
    text = table.concat(vim.api.nvim_buf_get_lines(buf, 0, -1, false), '\n') .. (vim.bo[buf].eol and '\n' or ''),
    raw = {},
    placed = {},
  }
  for _, d in ipairs(published[vim.uri_from_bufnr(buf)] or {}) do
    table.insert(seen.raw, {
      line = d.range.start.line, character = d.range.start.character,
      end_line = d.range['end'].line, end_character = d.range['end'].character,
      severity = d.severity, code = d.code, source = d.source, message = d.message,
    })
  end
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    table.insert(seen.placed, { line = d.lnum, byte = d.col })
  end
  return seen
end

-- Waits until ready() holds, however long that takes. Neovim looks at it
-- again after each event (a message from the server, a timer, a key) and
-- sleeps in between, so a wait for what never comes uses no CPU time. Each
-- look writes the progress file: WHAT is waited for, in the step STEP (whose
-- state results holds) or in none.
local forever = 2 ^ 31 - 1
local function wait_for(what, step, ready)
  local function look()
    local done = ready()
    local progress = assert(io.open(config.progress, 'wb'))
    progress:write(vim.fn.json_encode({ waiting = what, step = step or vim.NIL, results = results }))
    progress:close()
    return done
  end
  while not vim.wait(forever, look, forever) do
  end
end

local function keys(seen)
  local list = {}
  for _, d in ipairs(seen.raw) do
    table.insert(list, string.format('%d:%d:%s', d.line, d.character, tostring(d.code)))
  end
  table.sort(list)
  return table.concat(list, ',')
end

-- Waits for the buffer to hold the step's text and the diagnostics to be the
-- step's, recording them as they are at each look.
local function settle(step, text, want_keys)
  local want = table.concat(want_keys, ',')
  wait_for("the step's text and diagnostics", step, function()
    local seen = observe()
    results[step] = seen
    return seen.text == text and keys(seen) == want and #seen.placed == #seen.raw
  end)
end

local function hover(line, byte)
  vim.api.nvim_win_set_cursor(0, { line + 1, byte })
  local reply
  vim.lsp.buf_request(0, 'textDocument/hover', vim.lsp.util.make_position_params(), function(err, result, ctx)
    reply = { err = err, result = result, client = ctx.client_id }
  end)
  local at = string.format('%d:%d', line + 1, byte + 1)
  wait_for('the answer to the hover at ' .. at, nil, function() return reply ~= nil end)
  if not reply.client or reply.client ~= cmdlint_clients()[1] then
    error('no answer to the hover at ' .. at .. ': ' .. tostring(reply.err and reply.err.message))
  end
  local result = reply.result
  if result == nil or result == vim.NIL then
    return vim.NIL
  end
  return { kind = result.contents.kind, value = result.contents.value or vim.inspect(result.contents) }
end

-- The virtual text of the buffer's lines, by line (from 0): its chunks' text.
-- Neovim puts it in a namespace of no name that it keeps with the
-- diagnostics' own.
local function virtual_text()
  local buf = vim.api.nvim_get_current_buf()
  local lines = {}
  for _, ns in pairs(vim.diagnostic.get_namespaces()) do
    local marks = ns.user_data.virt_text_ns or -1
    for _, mark in ipairs(vim.api.nvim_buf_get_extmarks(buf, marks, 0, -1, { details = true })) do
      local chunks = mark[4].virt_text
      if chunks then
        local text = lines[tostring(mark[2])] or ''
        for _, chunk in ipairs(chunks) do
          text = text .. chunk[1]
        end
        lines[tostring(mark[2])] = text
      end
    end
  end
  return lines
end

local function floats()
  local list = {}
  for _, win in ipairs(vim.api.nvim_list_wins()) do
    if vim.api.nvim_win_get_config(win).relative ~= '' then
      table.insert(list, win)
    end
  end
  return list
end

local function close_floats()
  for _, win in ipairs(floats()) do
    vim.api.nvim_win_close(win, true)
  end
end

local function press(keys)
  vim.api.nvim_feedkeys(vim.api.nvim_replace_termcodes(keys, true, false, true), 'x', false)
end

-- The keys of the diagnostics, as a user presses them: <C-w>d on a line
-- (the text of the float it opens), then ]d twice and [d from a place (the
-- cursor after each, line from 0 and byte).
local function diagnostic_keys()
  local seen = {}
  local ok, err = pcall(function()
    close_floats()
    vim.api.nvim_win_set_cursor(0, { config.keys_test.float_line + 1, 0 })
    press('<C-w>d')
    local text = {}
    for _, win in ipairs(floats()) do
      table.insert(text, table.concat(vim.api.nvim_buf_get_lines(vim.api.nvim_win_get_buf(win), 0, -1, false), '\n'))
    end
    seen.float = table.concat(text, '\n')
    close_floats()
    local from = config.keys_test.from
    vim.api.nvim_win_set_cursor(0, { from[1] + 1, from[2] })
    seen.moves = {}
    for _, key in ipairs({ ']d', ']d', '[d' }) do
      press(key)
      local cursor = vim.api.nvim_win_get_cursor(0)
      table.insert(seen.moves, { cursor[1] - 1, cursor[2] })
    end
  end)
  if not ok then
    seen.error = tostring(err)
  end
  -- The floats that moving opens come at the next turn of the loop, after
  -- which they are closed.
  local closed = false
  vim.schedule(function()
    close_floats()
    closed = true
  end)
  wait_for('the floats of the keys to close', nil, function() return closed end)
  return seen
end

-- A code action of a kind, through Neovim's own command, chosen by its title;
-- the titles offered are returned.
local function choose_action(kind, title)
  local titles
  vim.ui.select = function(items, _, on_choice)
    titles = {}
    local chosen
    for _, item in ipairs(items) do
      table.insert(titles, item[2].title)
      if item[2].title == title then
        chosen = item
      end
    end
    on_choice(chosen)
  end
  vim.lsp.buf.code_action({ only = { kind } })
  wait_for('the code actions of the kind ' .. kind, nil, function() return titles ~= nil end)
  return titles
end

local function code_action()
  vim.api.nvim_win_set_cursor(0, { config.action.line + 1, config.action.byte })
  results.action_titles = choose_action('quickfix', config.action.title)
end

local function type_edits()
  local keys_typed = ''
  for _, edit in ipairs(config.typed) do
    local line, where, text = edit[1], edit[2], edit[3]
    keys_typed = keys_typed .. (line + 1) .. 'G' .. (where == 'end' and 'A' or '0i') .. text .. '<Esc>'
  end
  vim.api.nvim_feedkeys(vim.api.nvim_replace_termcodes(keys_typed, true, false, true), 'xt', false)
end

-- What the installed set-up gives a script's buffer beside the server: its
-- keys, the highlight of a comment, the client it shares.
local function setup(comments)
  local buf = vim.api.nvim_get_current_buf()
  local function mapped(lhs)
    local map = vim.fn.maparg(lhs, 'n', false, true)
    return map.buffer == 1
  end
  return {
    filetype = vim.bo[buf].filetype,
    hover_key = mapped('K'),
    action_key = mapped('gra'),
    comments = vim.tbl_map(function(at)
      return vim.fn.synIDattr(vim.fn.synIDtrans(vim.fn.synID(at[1] + 1, at[2] + 1, 1)), 'name')
    end, comments),
    clients = #cmdlint_clients(),
    attached = #vim.lsp.buf_get_clients(buf),
  }
end

local ok, err = pcall(function()
  vim.cmd('edit ' .. vim.fn.fnameescape(config.file))
  settle('open', config.texts.open, config.keys.open)
  results.hovers = {}
  for i, at in ipairs(config.hovers) do
    results.hovers[i] = hover(at[1], at[2])
  end
  results.virtual_text = virtual_text()
  results.diagnostic_keys = diagnostic_keys()
  code_action()
  settle('action', config.texts.action, config.keys.action)
  type_edits()
  settle('typed', config.texts.typed, config.keys.typed)
  results.fix_all_titles = choose_action('source.fixAll', config.fix_all)
  settle('fixed', config.texts.fixed, config.keys.fixed)
  vim.cmd('edit! ' .. vim.fn.fnameescape(config.layout))
  settle('layout', config.texts.layout, config.keys.layout)
  vim.lsp.buf.formatting()
  settle('formatted', config.texts.formatted, config.keys.formatted)
  for _, script in ipairs(config.scripts) do
    vim.cmd('edit! ' .. vim.fn.fnameescape(script.file))
    settle(script.name, script.text, script.keys)
    results[script.name].hovers = {}
    for i, at in ipairs(script.hovers) do
      results[script.name].hovers[i] = hover(at[1], at[2])
    end
    results[script.name].setup = setup(script.comments)
    vim.cmd('write')
  end
end)
if not ok then
  results.error = tostring(err)
end
vim.fn.writefile({ vim.fn.json_encode(results) }, config.results)
vim.cmd('qall!')
