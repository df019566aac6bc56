# SPDX-License-Identifier: MIT
# Characters in the DOS program's working line: what the 64 KiB segment leaves beside code,
# data and stack (the linker script checks that it fits). Read by the DOS build and its tests.
set(LINELIMIT_DOS_LINE_CAPACITY 50688)
