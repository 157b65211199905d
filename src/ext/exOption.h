// The engine's command-line options and the option bit set qvtOptions.
#pragma once
#include <cstdint>

// Bits of qvtOptions that the engine reads.
constexpr uint64_t qoNoTranslatedPrims = 0x10;
constexpr uint64_t qoLinearMethodSearch = 0x1000;
constexpr uint64_t qoNeverBlockIdle = 0x2000;
constexpr uint64_t qoToggleFloatPrims = 0x10000;
constexpr uint64_t qoNoImageTypeCheck = 0x40000;
constexpr uint64_t qoInlineArithOnly = 0x100000;
constexpr uint64_t qoInlineNone = 0x400000;
constexpr uint64_t qoNoDeferredFlush = 0x2000000;
constexpr uint64_t qoSyncXConnection = 0x4000000;
constexpr uint64_t qoTraceIdlePoll = 0x8000000;
constexpr uint64_t qoNoMnuPics = 1ull << 32;

constexpr int guiLibraryFilenameSize = 4097;

// The lines of the option list both platforms print alike.
#define QM_HELP_FLOAT_AND_POLICY                                                            \
  "-ieeefp \tfloat primitives answer Inf and NaNs\n"                                        \
  "-l policy\toverrides image load policy\n"                                                \
  "\t\tpromote to load all objects into permspace\n"                                        \
  "\t\tdemote to load all objects into oldspace\n"                                          \
  "\t\tnormal to load objects into their current spaces\n"
#define QM_HELP_SPACE_SIZES                                                                 \
  "-m1 bytes \tset the eden space size to bytes\n"                                          \
  "-m2 bytes \tset the survivor space size to bytes\n"                                      \
  "-m3 bytes \tset the large space size to bytes\n"                                         \
  "-m4 bytes \tset the stack space size to bytes\n"                                         \
  "-m5 bytes \tset the compiled code cache size to bytes\n"                                 \
  "-m6 bytes \tset the old space headroom to bytes\n"                                       \
  "-m7 bytes \tset the fixed space initial size to bytes\n"
#define QM_HELP_TAIL                                                                        \
  "-xq\t\tgenerate stack dump in stack.txt on exit\n"                                      \
  "-?\t\tdisplay this help\n"                                                              \
  "-= imagefile\tsupply image name, ending options parsed by engine\n"                      \
  "\t\toptions after -= imagefile are then available to the image\n"                       \
  "\nNumeric option syntax:\n"                                                             \
  "\tPrefix with + or - to add or subtract\n"                                              \
  "\tPrefix with 0 for octal or 0x for hexadecimal\n"                                      \
  "\tSuffix with k for kilobytes, m for megabytes or g for gigabytes\n"                    \
  "\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)\n"

extern "C" {
extern const char *imageFilename;
extern const char *resourceClassName;
extern char guiLibraryFilename[guiLibraryFilenameSize];
extern int loadGUIOnStartup;
extern int showHerald;
extern int IEEEInfNaN;
extern const char *desiredLoadPolicyName;
extern uint32_t mOptionEdenSpaceSize;
extern uint32_t mOptionSurvivorSpaceSize;
extern uint32_t mOptionLargeSpaceSize;
extern uint32_t mOptionStackSpaceSize;
extern uint32_t mOptionCompiledCodeCacheSize;
extern uint32_t mOptionOldSpaceHeadroom;
extern uint32_t mOptionFixedSpaceInitialSize;
extern uint64_t qvtOptions;
extern int reportVersionOnly;
extern int dumpStackOnExit;
extern int printHelp;

// option: the argument without its hyphen; next: the following argument or
// null. Answers 1 when next was used. Errors are Fatal reports.
int setOption(const char *option, const char *next);
uint64_t setNumericOption(const char *text, uint64_t minimum, uint64_t maximum, const char *name,
                          const char *description);
void reportUsage(void);
// Pieces both platforms' option tables share: -m1 .. -m7 (option is "m"
// and the digit; answers 1, the value is always next) and the Fatal
// reports of a bad option (status 0x1407: usage, then exit status 7).
int setSizeOption(const char *option, const char *next);
// The options both platforms share: -=, -ieeefp, -l, -m1 .. -m7, -noherald,
// -o, -v, -xq, and -x or -? (help through usage, then exit 0). The first
// character is taken without regard to case. Answers what setOption
// answers; any other option is a Fatal report ("No such option").
int setCommonOption(const char *option, const char *next, void (*usage)(void));
// Prints the usage lines (format, with the program's name twice) and, when
// help was asked for, the option list after them.
void printUsage(const char *format, const char *help);
[[noreturn]] void noSuchOption(const char *option);
[[noreturn]] void missingArgument(const char *option);
[[noreturn]] void badlyFormed(const char *name, const char *description, const char *text);
}
