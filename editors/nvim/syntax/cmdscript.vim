" cmdpack's command scripts, by cmdpack's rules for one command a line.
"
" A command is followed token by token: its letter where a letter is expected
" (at the start of a line, or after a whole command), its prefix (one byte),
" its number, its date, an "i"'s text to the end of its line; arguments and a
" text may stand on later lines, as cmdpack reads them. Where the tokens are
" glued together, a sign stands apart from its digits, or a letter or prefix
" is not ASCII, the command is highlighted no further, and the next line starts
" afresh: the diagnostics say what cmdpack reads there.
if exists('b:current_syntax')
  finish
endif

syntax clear
" A command's arguments and text may run onto later lines, but seldom far: a
" screen is highlighted from a few lines before it, which keeps a long
" script quick to open anywhere.
syntax sync minlines=20

" White space to cmdpack, beyond the blanks and newlines that skipwhite and
" skipnl step over: carriage return, vertical tab and form feed.
let s:blank = '[\r\d11\d12]\+'
let s:number = '[-+]\=\d\+\%([ \t\r\d11\d12]\|$\)\@='
let s:command = 'cmdscriptComment,cmdscriptLetterP,cmdscriptLetterA,cmdscriptLetterI,cmdscriptLetter'

" Each token in the order of the rules: its group, its pattern and the groups
" that may follow it.
let s:tokens = [
      \ ['cmdscriptComment', '#.*', ''],
      \ ['cmdscriptLetterP', 'p', s:command],
      \ ['cmdscriptLetterA', 'a', 'cmdscriptPrefixA'],
      \ ['cmdscriptLetterI', 'i', 'cmdscriptPrefixI'],
      \ ['cmdscriptLetter', '\%([#pai]\)\@![!-~]', 'cmdscriptPrefix'],
      \ ['cmdscriptPrefix', '[!-~]', 'cmdscriptNumber'],
      \ ['cmdscriptNumber', s:number, s:command],
      \ ]
for s:kind in ['A', 'I']
  let s:tokens += [
        \ ['cmdscriptPrefix' . s:kind, '[!-~]', 'cmdscriptNumber' . s:kind],
        \ ['cmdscriptNumber' . s:kind, s:number, 'cmdscriptMonth' . s:kind],
        \ ['cmdscriptMonth' . s:kind, s:number, 'cmdscriptDay' . s:kind],
        \ ['cmdscriptDay' . s:kind, s:number, 'cmdscriptYear' . s:kind],
        \ ['cmdscriptYear' . s:kind, s:number, s:kind ==# 'A' ? s:command : 'cmdscriptText'],
        \ ]
endfor
let s:tokens += [['cmdscriptText', '[^ \t\r\d11\d12].*', s:command]]

for [s:group, s:pattern, s:next] in s:tokens
  let s:follow = ''
  if s:next !=# ''
    " The white space between two tokens, beyond what skipwhite steps over,
    " may stand before any token that follows this one.
    let s:between = 'cmdscriptBefore' . substitute(s:group, '^cmdscript', '', '')
    execute 'syntax match' s:between '/' . s:blank . '/ contained nextgroup=' . s:next . ',' . s:between
          \ 'skipwhite skipnl skipempty'
    let s:follow = ' nextgroup=' . s:next . ',' . s:between . ' skipwhite skipnl skipempty'
  endif
  execute 'syntax match' s:group '/' . s:pattern . '/ contained' . s:follow
endfor

" A comment or a letter at the start of a line begins a command afresh.
for s:group in split(s:command, ',')
  let s:token = filter(copy(s:tokens), 'v:val[0] ==# s:group')[0]
  let s:follow = s:token[2] ==# '' ? '' :
        \ ' nextgroup=' . s:token[2] . ',cmdscriptBefore' . substitute(s:group, '^cmdscript', '', '')
        \ . ' skipwhite skipnl skipempty'
  execute 'syntax match' s:group '/\%(^[ \t\r\d11\d12]*\)\@<=' . s:token[1] . '/' . s:follow
endfor

highlight default link cmdscriptComment Comment
highlight default link cmdscriptLetterP Statement
highlight default link cmdscriptLetterA Statement
highlight default link cmdscriptLetterI Statement
highlight default link cmdscriptLetter Statement
for s:kind in ['', 'A', 'I']
  execute 'highlight default link cmdscriptPrefix' . s:kind 'Identifier'
  execute 'highlight default link cmdscriptNumber' . s:kind 'Number'
endfor
for s:kind in ['A', 'I']
  for s:part in ['Month', 'Day', 'Year']
    execute 'highlight default link cmdscript' . s:part . s:kind 'Constant'
  endfor
endfor
highlight default link cmdscriptText String

unlet s:blank s:number s:command s:tokens s:kind s:group s:pattern s:next s:follow s:between s:token s:part
let b:current_syntax = 'cmdscript'
