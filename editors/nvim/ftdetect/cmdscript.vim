" cmdpack's command scripts. The buffer is read as bytes ('binary', set
" before the file is read), so that it holds what cmdpack reads: a byte order
" mark, carriage returns and a missing final newline stay as they are, and
" nothing is converted.
autocmd BufNewFile,BufReadPre *.cmdscript setlocal binary
autocmd BufNewFile,BufRead *.cmdscript setfiletype cmdscript
