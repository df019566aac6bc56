# SPDX-License-Identifier: MIT
# Characters in the DOS program's working line: what the 64 KiB segment leaves beside code,
# data and stack (the linker script checks that it fits). Read by the DOS build and its tests.
set(LINELIMIT_DOS_LINE_CAPACITY 50688)
# The text files' 128-byte records, short lines of one 64-byte window and lines always copied out
# of the records, which the segment has room for; the hosted builds take larger records, two
# windows and lines given in place, which no behaviour shows.
set(LINELIMIT_DOS_RECORD_SIZE 128)
set(LINELIMIT_DOS_SHORT_LINE_WINDOWS 1)
set(LINELIMIT_DOS_LINES_IN_PLACE 0)
