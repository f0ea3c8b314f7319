# The example's commands with three slips in them, which cmdlint finds.
i A 17 12 25 2001
i B 18 1 2 2002 A text may hold "#" and more  blanks
a B 3 7 4 2001     # a comment may follow any command but "i"
d Q 0x10
z # x
