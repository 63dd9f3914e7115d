// The line the check application prints through the ROM's INT 10h teletype, on row 0 of text
// mode 3 with attribute 07h; the firmware tests look for it in the text buffer and on the screen.
#pragma once

inline constexpr char CheckScreenLine[] = "Legacy Region 2 check: printed by the ROM's INT 10h from the locked shadow";
inline constexpr unsigned char CheckScreenAttribute = 0x07;
static_assert(sizeof CheckScreenLine - 1 <= 80);
