# An example command script: every kind of command, with comments.
# A "#" where a command letter is expected starts a comment to the end of the line.

# i PREFIX NUMBER MONTH DAY YEAR TEXT: the text runs to the end of the line.
i A 17 12 25 2001 Hello world
i B 18 1 2 2002 A text may hold "#" and more  blanks

# a PREFIX NUMBER MONTH DAY YEAR
a B 3 7 4 2001     # a comment may follow any command but "i"

# p: no arguments.
p

# Any other letter: PREFIX NUMBER.
d Q 5
z # 4294967295     # "#" as a prefix is just the prefix byte

# Arguments may spread over lines, and tokens need no blanks between them.
a C
  -1 12 31
  1999
dZ7
