# The example's commands with three slips in them: cmdlint finds them.
i A 17 12 25 2001
i B 18 1 2 2002 A text may hold "#" and more  blanks
a B 3 300 4 2001
d Q 0x10
z # x
