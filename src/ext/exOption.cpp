// Command-line options of the Linux build.
//
// Options come before the image name; the platform entry hands each one to
// setOption and stops at the image name, so nothing after it is parsed here.
// Every error is a Fatal report with code 7, which prints the usage and ends
// the engine with exit status 7.
#include "ext/exOption.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ext/exError.h"
#include "ext/exStart.h"
#include "plat/platform.h"

// Turns one command-line option at a time into global settings. setOption tries the Linux options
// first and passes anything else to setCommonOption, which sends -m1 to -m7 on to setSizeOption;
// numeric values are parsed and checked in setNumericOption. An answer of 1 tells the caller to
// step over the following argument, 0 that the option stood alone. An unusable option or value
// goes to a reporter that does not return, and the code after such a check relies on that.
static const char reportedPath[] = "src/ext/exOption";
constexpr ErrorStatus optionError = esFatal | esCauseUser | ecUsage;  // 0x1407

// Null until -= is read; setCommonOption uses that to detect a second image name.
const char *imageFilename = nullptr;
const char *resourceClassName = "St80";
char guiLibraryFilename[guiLibraryFilenameSize];
int loadGUIOnStartup = 0;
int showHerald = 0;
int IEEEInfNaN = 0;
const char *desiredLoadPolicyName = nullptr;
// The sizes stay 0 until their -m option is read. As -m3 and -m7 accept 0, a zero there does not
// show whether the option was given.
uint32_t mOptionEdenSpaceSize = 0;
uint32_t mOptionSurvivorSpaceSize = 0;
uint32_t mOptionLargeSpaceSize = 0;
uint32_t mOptionStackSpaceSize = 0;
uint32_t mOptionCompiledCodeCacheSize = 0;
uint32_t mOptionOldSpaceHeadroom = 0;
uint32_t mOptionFixedSpaceInitialSize = 0;
uint64_t qvtOptions = 0;
int reportVersionOnly = 0;
int dumpStackOnExit = 0;
int printHelp = 0;

namespace {

// Both limits are inclusive. No maximum may exceed 32 bits, because setSizeOption narrows the
// checked value to fit the global.
struct SizeOption {
  const char *description;
  uint64_t minimum;
  uint64_t maximum;
  uint32_t *global;
};

// -m1 .. -m7, indexed by digit - 1.
const SizeOption sizeOptions[7] = {
    {"eden space size", 20000, 0x10000000, &mOptionEdenSpaceSize},
    {"survivor space size", 5000, 0x8000000, &mOptionSurvivorSpaceSize},
    {"large space size", 0, 0x40000000, &mOptionLargeSpaceSize},
    {"stack space size", 100000, 0x2000000, &mOptionStackSpaceSize},
    {"compiled code cache size", 100000, 0x40000000, &mOptionCompiledCodeCacheSize},
    {"old space headroom", 100000, 0x40000000, &mOptionOldSpaceHeadroom},
    {"fixed space initial size", 0, 0x40000000, &mOptionFixedSpaceInitialSize},
};

bool tailIs(const char *tail, const char *word) { return tail && strcasecmp(tail, word) == 0; }

// Answers -1 for a character that is no digit in this base, which ends the digit loop in
// setNumericOption: 'f' is 15 in base 16 but -1 in base 10.
int digitValue(char c, unsigned base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else
    return -1;
  return v < (int)base ? v : -1;
}

}  // namespace

// Shows just the first character of the option, so -foo is reported as 'f'.
void noSuchOption(const char *option) {
  reportFatalf(optionError, reportedPath, __LINE__, "No such option '%.1s'", option);
}

void missingArgument(const char *option) {
  reportFatalf(optionError, reportedPath, __LINE__, "Missing argument to -%s", option);
}

void badlyFormed(const char *name, const char *description, const char *text) {
  reportFatalf(optionError, reportedPath, __LINE__, "Option '%s' (%s) badly formed option value '%s'.", name,
               description, text);
}

// The value is required before the digit is checked, so -m9 as the last argument is reported as a
// missing argument, not as an unknown option.
int setSizeOption(const char *option, const char *next) {
  const char *tail = option[1] ? option + 1 : nullptr;
  if (!tail) noSuchOption(option);
  if (!next) missingArgument(option);
  // Keeps the index below within the seven table entries.
  if (tail[0] < '1' || tail[0] > '7') noSuchOption(option);
  const SizeOption &size = sizeOptions[tail[0] - '1'];
  char name[3] = {'m', tail[0], 0};
  *size.global = (uint32_t)setNumericOption(next, size.minimum, size.maximum, name, size.description);
  return 1;
}

// Reads an optional sign, a base prefix, digits and at most one suffix letter, then checks the
// limits. Example: 0x10k is 16 shifted left by 10, which is 16384.
uint64_t setNumericOption(const char *text, uint64_t minimum, uint64_t maximum, const char *name,
                          const char *description) {
  const char *p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!*p) badlyFormed(name, description, text);

  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
    if (!*p) badlyFormed(name, description, text);
  } else if (p[0] == '0') {
    // The leading 0 is left in place and read as a digit, so a plain 0 is still zero and 010 is 8.
    base = 8;
  }

  // A value of 2^64 or more (in its digits or through its suffix) is out of
  // range and is reported as the user wrote it.
  uint64_t value = 0;
  bool overflow = false;
  for (; *p; p++) {
    int d = digitValue(*p, base);
    if (d < 0) {
      // 8 and 9 are digits of no octal number, but not the end of one either.
      if (base == 8 && (*p == '8' || *p == '9')) badlyFormed(name, description, text);
      break;
    }
    // Tests before multiplying, since the unsigned product would wrap unnoticed. In base 10,
    // 1844674407370955161 may still take a 5 (giving 2^64 - 1) but not a 6.
    if (value > (UINT64_MAX - (unsigned)d) / base) overflow = true;
    value = value * base + (unsigned)d;
  }

  if (*p) {
    unsigned shift = 0;
    switch (*p) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      // The number is a bit position here: 20s is 1048576. shift stays 0, so the scaling below
      // leaves the result alone.
      case 's': case 'S': value = value < 64 ? 1ull << value : 0; break;
      default: badlyFormed(name, description, text);
    }
    // Nothing may follow the suffix: 10kb is refused.
    if (p[1]) badlyFormed(name, description, text);
    // Looks at the bits the shift would push out. The test of shift comes first because shifting a
    // 64-bit value by 64 is undefined.
    if (shift && (value >> (64 - shift)) != 0) overflow = true;
    value <<= shift;
  }
  // Negation wraps modulo 2^64: -1 becomes 2^64 - 1. That lies above every size limit and is
  // printed as -1 again, while -o accepts it as all bits set.
  if (negative) value = 0 - value;

  // Must come before the range check, because a wrapped value can look valid: 18446744073709571616
  // wraps to 20000, the minimum of -m1.
  if (overflow) {
    // A long text is cut so that the limits still show.
    constexpr int shown = 100;
    reportFatalf(optionError, reportedPath, __LINE__,
                 "Can't set option '%s' (%s) to %.*s%s, should be between %lld and %lld.", name, description,
                 shown, text, strlen(text) > (size_t)shown ? "..." : "", (long long)minimum, (long long)maximum);
  }
  if (value < minimum || value > maximum)
    reportFatalf(optionError, reportedPath, __LINE__,
                 "Can't set option '%s' (%s) to %lld, should be between %lld and %lld.", name, description,
                 (long long)value, (long long)minimum, (long long)maximum);
  return value;
}

// Matches the first letter, then whatever is glued to it. Options with a text or number value take
// the glued part if there is one and otherwise the next argument, and usedNext records which.
int setCommonOption(const char *option, const char *next, void (*usage)(void)) {
  const char *tail = option[1] ? option + 1 : nullptr;
  // The value of an option that takes it glued ("-lpromote") or next ("-l promote").
  const char *glued = tail ? tail : next;
  int usedNext = tail ? 0 : 1;

  switch (tolower((unsigned char)option[0])) {
    case '=':
      if (!glued) missingArgument(option);
      if (imageFilename) reportFatal("Image filename already specified.", optionError, reportedPath, __LINE__);
      // Keeps the pointer without copying, so the argument text must outlive its use; the load
      // policy name below is held the same way.
      imageFilename = glued;
      return usedNext;

    case 'i':
      if (!tailIs(tail, "eeefp")) noSuchOption(option);
      IEEEInfNaN = 1;
      return 0;

    case 'l':
      if (!glued) missingArgument(option);
      desiredLoadPolicyName = glued;
      return usedNext;

    case 'm':
      return setSizeOption(option, next);

    case 'n':
      if (!tailIs(tail, "oherald")) noSuchOption(option);
      showHerald = 0;
      return 0;

    case 'o':
      if (!glued) missingArgument(option);
      // Repeated -o options accumulate: 0x10 and then 0x1000 leave 0x1010.
      qvtOptions |= setNumericOption(glued, 0, UINT64_MAX, "o", "options");
      return usedNext;

    case 'v':
      reportVersionOnly = 1;
      return 0;

    case 'x':
      if (tail && tail[0] == 'q') {
        dumpStackOnExit = 1;
        return 0;
      }
      [[fallthrough]];
    case '?':
      // Set before usage runs, because printUsage adds the option list only when this flag is on.
      printHelp = 1;
      usage();
      vmExit(0);

    default:
      noSuchOption(option);
  }
}

void printUsage(const char *format, const char *help) {
  char text[2048];
  const char *name = programName ? programName : "quelmar";
  int n = snprintf(text, sizeof text, format, name, name);
  // n is the length the usage wanted, so the help is added only if the usage fitted whole. It goes
  // through "%s" so that a percent sign in it would not be read as a format.
  if (printHelp && n >= 0 && (size_t)n < sizeof text) snprintf(text + n, sizeof text - n, "%s", help);
  pdPrint(0, 1, text);
}

#ifndef _WIN32
// The Linux option table (Windows: platpc/ntOption): -className, -gui and
// -guilib, then the options both platforms share.
int setOption(const char *option, const char *next) {
  const char *tail = option[1] ? option + 1 : nullptr;

  switch (tolower((unsigned char)option[0])) {
    case 'c':
      if (!tailIs(tail, "lassname")) noSuchOption(option);
      if (next) resourceClassName = next;  // a missing name keeps the default class
      return 1;

    case 'g':
      // Whole tails are compared, so -guilib does not match here. Both forms turn the herald on,
      // so the later of -gui and -noherald decides.
      if (tailIs(tail, "ui")) {
        showHerald = 1;
        loadGUIOnStartup = 1;
        return 0;
      }
      if (!tailIs(tail, "uilib")) noSuchOption(option);
      if (!next) missingArgument(option);
      // Leaves room for the terminating zero that strcpy writes: at most 4096 characters pass.
      if (strlen(next) >= sizeof guiLibraryFilename) badlyFormed("guilib", "gui library file name", next);
      strcpy(guiLibraryFilename, next);
      showHerald = 1;
      loadGUIOnStartup = 1;
      return 1;

    default:
      return setCommonOption(option, next, reportUsage);
  }
}

// printUsage supplies exactly two names, so this text must keep two %s and no other conversion.
static const char usageFormat[] =
    "usage: %s -className -gui -guilib guilib.so -ieeefp -l policy -m1 bytes -m2 bytes -m3 bytes -m4 bytes "
    "-m5 bytes -m6 bytes -m7 bytes -noherald -v -xq -? imagefile.im\n\n"
    "usage: %s [engine options] -=imagefile.im [image options]\n";

static const char helpText[] =
    "\nVirtual Machine Options:\n\n"
    "-className cn\tuse cn as the class name for X11 resource database searches.\n"
    "-gui   \tload default gui subsystem shared library on startup\n"
    "-guilib guilib.so\tload specified gui subsystem shared library on startup\n"
    QM_HELP_FLOAT_AND_POLICY
    QM_HELP_SPACE_SIZES
    "-noherald\tsuppress printing of herald string and display of splash screen\n"
    "-v\t\tdisplay engine and image version information\n"
    QM_HELP_TAIL;

void reportUsage(void) { printUsage(usageFormat, helpText); }
#endif
