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
// answers, or -1 when the option is none of these (a wrong tail of one of
// their letters is a Fatal report).
int setCommonOption(const char *option, const char *next, void (*usage)(void));
[[noreturn]] void noSuchOption(const char *option);
[[noreturn]] void missingArgument(const char *option);
[[noreturn]] void badlyFormed(const char *name, const char *description, const char *text);
}
