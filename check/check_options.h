// The check application's options, from its load options: the UEFI shell passes the command line
// (the program's name first), a boot option its optional data.
#pragma once
#include "../firmware/efi_types.h"

inline constexpr UINTN CheckPathCapacity = 128;
// A real-mode call still running after the deadline is ended: display ROMs' inits take
// milliseconds, a network ROM's banner waits a couple of seconds for its hotkey.
inline constexpr UINT32 CheckDeadlineDefault = 5;
inline constexpr UINT32 CheckDeadlineMax = 600;  // the real-mode facility's limit
// How long the ROM's line stays on the screen before the firmware gets its display back.
inline constexpr UINT32 CheckHoldDefault = 5;
inline constexpr UINT32 CheckHoldMax = 600;

struct CheckOptions {
  bool NotText;  // the load options were no text (a boot manager's binary data): ignored
  bool Help;     // -h or --help: what the application is for and its options, nothing run
  bool ProtocolOnly;    // --protocol-only: the protocol's steps, no legacy code run
  bool LockBeforeInit;  // --lock-before-init (tests only): the wrong order, to be caught
  UINT32 DeadlineSeconds;  // --deadline SECONDS: 1 to CheckDeadlineMax
  UINT32 HoldSeconds;      // --hold SECONDS: 0 to CheckHoldMax
  CHAR16 Rom[CheckPathCapacity];     // --rom FILE: this ROM instead of the display controller's
  CHAR16 Report[CheckPathCapacity];  // --report FILE
};

inline constexpr char CheckUsage[] =
    "usage: LegacyRegion2Check [--protocol-only] [--rom FILE] [--report FILE] [--deadline SECONDS] "
    "[--hold SECONDS] [--lock-before-init]";
// --help: what it is for, the usage, each option, and where the whole story is; a line each.
inline constexpr const char* CheckHelp[] = {
    "LegacyRegion2Check: runs the display controller's legacy option ROM from a shadow made through the "
    "Legacy Region 2 protocol, as a legacy-BIOS layer would, and reports each step.",
    CheckUsage,
    "  --protocol-only     the protocol's steps only (shadow, Lock, writes ignored, RAM given back): no legacy code",
    "  --rom FILE          this ROM file, on this application's volume, instead of the display controller's",
    "  --report FILE       the whole report, as ASCII text, into FILE on this application's volume",
    "  --deadline SECONDS  end a real-mode call still running after SECONDS (1-600, default 5)",
    "  --hold SECONDS      keep the ROM's screen SECONDS or until a key before the firmware gets it back "
    "(0-600, default 5)",
    "  --lock-before-init  tests only: Lock before the ROM's init, the wrong order, for a test to catch",
    "The manual page LegacyRegion2Check(7) describes every step, option, message and exit status."};

// Options from Size bytes of UCS-2 text at Text (null when there are none). A first word that is
// no option is the program's name. Load options that are no printable text up to their end or
// null, or of an odd size, are a boot manager's own data (firmware gives boot options it made
// itself a GUID), not options: NotText, and none taken. -h or --help anywhere sets Help. False,
// with Error set to what is wrong, for an unknown option, an option without its value, a path
// too long or a number of seconds that is no decimal number in its range.
bool ParseCheckOptions(const CHAR16* Text, UINTN Size, CheckOptions& Options, const char*& Error);
