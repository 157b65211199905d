// The Windows option table (see ntOption.h).
//
// As on Linux the first character selects the option and the tail is
// compared without regard to case, except s and w, accepted in lower case
// only. Values given to -logo and -sound must fit the 260-unit path buffers:
// a longer one is refused as a badly formed value rather than cut.
#include "platpc/ntOption.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exStart.h"
#include "plat/platform.h"

// setHeraldDefaults overwrites both paths unconditionally, so it has to run before the options are
// parsed or it would undo -logo, -sound and -nosound.
char heraldBitmapPath[windowsPathUnits];
char heraldSoundPath[windowsPathUnits];
const char *heraldBitmapOption;
const char *heraldSoundOption;
static void noConsole(void) {}
void (*openDebugConsoleHook)(void) = noConsole;

namespace {

// A one-character option has a null tail and so matches no word.
bool tailIs(const char *tail, const char *word) { return tail && strcasecmp(tail, word) == 0; }

void copyPath(char *path, const char *option, const char *description, const char *value) {
  // The longest value accepted has 259 characters, leaving room for the terminating zero. The
  // strcpy relies on badlyFormed not returning.
  if (strlen(value) >= (size_t)windowsPathUnits) badlyFormed(option, description, value);
  strcpy(path, value);
}

}  // namespace

// -console, -logo, -nosound, -sound and -walltime, then the options both
// platforms share (ext/exOption). S and W (upper case) are no options here.
int setOptionWindows(const char *option, const char *next) {
  const char *tail = option[1] ? option + 1 : nullptr;
  char first = option[0];
  // Tested before the letter is folded to lower case; afterwards S and W could no longer be told
  // from s and w.
  if (first == 'S' || first == 'W') noSuchOption(option);
  if (first >= 'A' && first <= 'Z') first = (char)(first - 'A' + 'a');

  switch (first) {
    case 'c':
      if (!tailIs(tail, "onsole")) noSuchOption(option);
      openDebugConsoleHook();
      return 0;
    case 'l':
      // Another tail is not an error here: it falls through to setCommonOption, as for n below,
      // because the shared options also use these letters (-l policy, -noherald). The letters c, s
      // and w have no shared meaning and are refused at once.
      if (!tailIs(tail, "ogo")) break;
      if (!next) missingArgument(option);
      copyPath(heraldBitmapPath, "logo", "herald bitmap file name", next);
      heraldBitmapOption = next;
      return 1;
    case 'n':
      if (!tailIs(tail, "osound")) break;
      // An empty path means no sound. Options apply in order, so a later -sound sets it again.
      heraldSoundPath[0] = 0;
      heraldSoundOption = nullptr;
      return 0;
    case 's':
      if (!tailIs(tail, "ound")) noSuchOption(option);
      if (!next) missingArgument(option);
      copyPath(heraldSoundPath, "sound", "herald sound file name", next);
      heraldSoundOption = next;
      return 1;
    case 'w':
      if (!tailIs(tail, "alltime")) noSuchOption(option);
      return 0;
    default:
      break;
  }
  return setCommonOption(option, next, reportUsageWindows);
}

static const char usageFormat[] =
    "usage: %s -console -ieeefp -l policy -logo file.bmp -m1 bytes -m2 bytes -m3 bytes -m4 bytes -m5 bytes "
    "-m6 bytes -m7 bytes -nosound -noherald -sound file.wav -v -walltime -xq -? imagefile.im\n\n"
    "usage: %s [engine options] -=imagefile.im [image options]\n";

static const char helpText[] =
    "\nVirtual Machine Options:\n\n"
    "-console\topen a console for stdout/stderr\n"
    QM_HELP_FLOAT_AND_POLICY
    "-logo file.bmp\toverrides splash screen bitmap herald.bmp\n"
    QM_HELP_SPACE_SIZES
    "-noherald\tsuppress printing of herald string and display of splash screen\n"
    "-nosound\tsuppress playing of herald sound\n"
    "-sound file.wav\toverrides herald sound herald.wav\n"
    "-v\t\tdisplay engine and image version information\n"
    "-walltime\tdeprecated, ignored option retained for backwards-compatibility\n"
    QM_HELP_TAIL;

void reportUsageWindows(void) { printUsage(usageFormat, helpText); }

void setHeraldDefaults(const char *moduleFileName) {
  const char *slash = strrchr(moduleFileName, '\\');
  for (int sound = 0; sound < 2; sound++) {
    char *path = sound ? heraldSoundPath : heraldBitmapPath;
    if (!slash) {
      snprintf(path, windowsPathUnits, "%s", moduleFileName);
      continue;
    }
    // The prefix includes the backslash: for C:\vw\vm.exe it is 6 characters, giving
    // C:\vw\herald.bmp and C:\vw\herald.wav.
    int prefix = (int)(slash - moduleFileName) + 1;
    snprintf(path, windowsPathUnits, "%.*s%s", prefix, moduleFileName, sound ? "herald.wav" : "herald.bmp");
  }
}

void parseOptionSources(int count, char **arguments, int imageEmbedded, const char *(*stringResource)(int id),
                        const char *applicationName) {
  if (stringResource && stringResource(1)) {
    // The first id without a string ends the walk. An option that used its value moves on by two
    // ids, otherwise the next string is read as an option itself.
    for (int id = 1; const char *option = stringResource(id);) {
      const char *value = stringResource(id + 1);
      // An empty string has no first character to drop; stepping past it would read beyond its
      // end.
      id += setOptionWindows(option[0] ? option + 1 : option, value) ? 2 : 1;
    }
  }
  if (!imageEmbedded) {
    // The walk stops as soon as imageFilename is set, so the arguments after the image name are
    // not parsed as engine options here.
    for (int i = 1; !imageFilename && i < count; i++) {
      const char *argument = arguments[i];
      const char *next = i + 1 < count ? arguments[i + 1] : nullptr;
      if (argument[0] == '-' || argument[0] == '/') {
        // Skips the value just used, on top of the loop's own step.
        if (setOptionWindows(argument + 1, next)) i++;
      } else {
        // A bare argument is handed on as the value of the = option, so it takes the same route as
        // an image name given by option.
        setOptionWindows("=", argument);
      }
    }
  }
  if (!reportVersionOnly && !imageFilename) {
    // Static, so the name outlives this call. The 4 extra characters hold .IM even after a
    // 259-character application name.
    static char defaultImage[windowsPathUnits + 4];
    snprintf(defaultImage, sizeof defaultImage, "%s.IM", applicationName);
    setOptionWindows("=", defaultImage);
  }
}

int imageDirectoryOfWide(const uint16_t *fullPath, uint16_t *directory, int size) {
  int last = -1;
  for (int i = 1; fullPath[i]; i++)
    if (fullPath[i] == '/' || fullPath[i] == '\\') last = i;
  if (last < 1) return 0;
  int keep;
  if (last == 2 && fullPath[2] == '\\' && fullPath[1] == ':')
    keep = 3;  // a drive's root keeps its backslash
  else if (last <= 2)
    return 0;
  else
    keep = last;
  // Leaves one unit for the terminating zero; a directory that does not fit is refused, with the
  // output untouched.
  if (keep >= size) return 0;
  memcpy(directory, fullPath, (size_t)keep * sizeof(uint16_t));
  directory[keep] = 0;
  return 1;
}
