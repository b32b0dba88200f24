// The stack's error numbers: the DOS run-time's numbering (the C library's up
// to 38, then the socket and remote-file errors), under names of the stack's
// own so that they never meet the host's <errno.h> macros.
//
// A failing stack call stores its number in both `kiwa::stack_errno` and the
// C library's `errno` (set_stack_errno does both). On this build `errno` is
// the host's variable: after a failed stack call it holds the stack's number,
// not a host one, so compare it against the constants below and turn it into
// text with stack_strerror, never with the host's strerror or E* macros.
#pragma once

namespace kiwa {

inline constexpr int E_NONE            = 0;
inline constexpr int E_DOM             = 1;
inline constexpr int E_RANGE           = 2;
inline constexpr int E_2BIG            = 3;
inline constexpr int E_ACCES           = 4;
inline constexpr int E_AGAIN           = 5;
inline constexpr int E_BADF            = 6;
inline constexpr int E_BUSY            = 7;
inline constexpr int E_CHILD           = 8;
inline constexpr int E_DEADLK          = 9;
inline constexpr int E_EXIST           = 10;
inline constexpr int E_FAULT           = 11;
inline constexpr int E_FBIG            = 12;
inline constexpr int E_INTR            = 13;
inline constexpr int E_INVAL           = 14;
inline constexpr int E_IO              = 15;
inline constexpr int E_ISDIR           = 16;
inline constexpr int E_MFILE           = 17;
inline constexpr int E_MLINK           = 18;
inline constexpr int E_NAMETOOLONG     = 19;
inline constexpr int E_NFILE           = 20;
inline constexpr int E_NODEV           = 21;
inline constexpr int E_NOENT           = 22;
inline constexpr int E_NOEXEC          = 23;
inline constexpr int E_NOLCK           = 24;
inline constexpr int E_NOMEM           = 25;
inline constexpr int E_NOSPC           = 26;
inline constexpr int E_NOSYS           = 27;
inline constexpr int E_NOTDIR          = 28;
inline constexpr int E_NOTEMPTY        = 29;
inline constexpr int E_NOTTY           = 30;
inline constexpr int E_NXIO            = 31;
inline constexpr int E_PERM            = 32;
inline constexpr int E_PIPE            = 33;
inline constexpr int E_ROFS            = 34;
inline constexpr int E_SPIPE           = 35;
inline constexpr int E_SRCH            = 36;
inline constexpr int E_XDEV            = 37;
inline constexpr int E_NMFILE          = 38;
inline constexpr int E_WOULDBLOCK      = 39;
inline constexpr int E_INPROGRESS      = 40;
inline constexpr int E_ALREADY         = 41;
inline constexpr int E_NOTSOCK         = 42;
inline constexpr int E_DESTADDRREQ     = 43;
inline constexpr int E_MSGSIZE         = 44;
inline constexpr int E_PROTOTYPE       = 45;
inline constexpr int E_NOPROTOOPT      = 46;
inline constexpr int E_PROTONOSUPPORT  = 47;
inline constexpr int E_SOCKTNOSUPPORT  = 48;
inline constexpr int E_OPNOTSUPP       = 49;
inline constexpr int E_PFNOSUPPORT     = 50;
inline constexpr int E_AFNOSUPPORT     = 51;
inline constexpr int E_ADDRINUSE       = 52;
inline constexpr int E_ADDRNOTAVAIL    = 53;
inline constexpr int E_NETDOWN         = 54;
inline constexpr int E_NETUNREACH      = 55;
inline constexpr int E_NETRESET        = 56;
inline constexpr int E_CONNABORTED     = 57;
inline constexpr int E_CONNRESET       = 58;
inline constexpr int E_NOBUFS          = 59;
inline constexpr int E_ISCONN          = 60;
inline constexpr int E_NOTCONN         = 61;
inline constexpr int E_SHUTDOWN        = 62;
inline constexpr int E_TIMEDOUT        = 63;
inline constexpr int E_CONNREFUSED     = 64;
inline constexpr int E_HOSTDOWN        = 65;
inline constexpr int E_HOSTUNREACH     = 66;
inline constexpr int E_STALE           = 67;
inline constexpr int E_REMOTE          = 68;
inline constexpr int E_BADRPC          = 69;
inline constexpr int E_RPCMISMATCH     = 70;
inline constexpr int E_PROGUNAVAIL     = 71;
inline constexpr int E_PROGMISMATCH    = 72;
inline constexpr int E_PROCUNAVAIL     = 73;
inline constexpr int E_ILSEQ           = 74;
inline constexpr int E_INVFNC          = 75;
inline constexpr int E_NOPATH          = 76;
inline constexpr int E_CONTR           = 77;
inline constexpr int E_INVMEM          = 78;
inline constexpr int E_INVENV          = 79;
inline constexpr int E_INVFMT          = 80;
inline constexpr int E_INVACC          = 81;
inline constexpr int E_INVDAT          = 82;
inline constexpr int E_DEADLOCK        = 83;
inline constexpr int E_CURDIR          = 84;
inline constexpr int E_NOTSAM          = 85;
inline constexpr int E_TXTBSY          = 86;
inline constexpr int E_NOTBLK          = 87;
inline constexpr int E_UCLEAN          = 88;
inline constexpr int E_TOOMANYREFS     = 89;
inline constexpr int E_LOOP            = 90;
inline constexpr int E_PROCLIM         = 91;
inline constexpr int E_USERS           = 92;
inline constexpr int E_DQUOT           = 93;
inline constexpr int E_VDBAD           = 94;
inline constexpr int E_NORMTWD         = 95;
inline constexpr int E_OVERFLOW        = 96;

// Entries of the text table: one per number above.
inline constexpr int stack_errno_count = 97;

// The stack's last error number (0 = none).
extern int stack_errno;

// Records a failure: stack_errno and errno both become `n`.
void set_stack_errno(int n);

// "Description (SYMBOL)" of an error number, or "Unknown error: N"; the text
// lives in a static buffer until the next call.
const char* _stack_strerror(int n);
const char* stack_strerror(int n);
// The symbol ("ETIMEDOUT"), or "errno N" for a number without one.
const char* stack_errno_name(int n);
// "prefix: text\n" of the current errno on standard error.
void _stack_perror(const char* prefix);
void stack_perror(const char* prefix);

}  // namespace kiwa
