// The Windows option table and the start-up walk over the option sources,
// kept free of system calls (the entry converts wide arguments and string
// resources to narrow text first) so that the Linux tests check them.
#pragma once
#include <cstdint>

constexpr int windowsPathUnits = 260;

extern "C" {
// Herald files (-logo, -sound, -nosound): "herald.bmp"/"herald.wav" beside
// the program until an option replaces them; empty: none.
extern char heraldBitmapPath[windowsPathUnits];
extern char heraldSoundPath[windowsPathUnits];
// The option values that set them (as given, so start-up finds their wide
// text), null while the defaults hold; -nosound clears the sound's.
extern const char *heraldBitmapOption;
extern const char *heraldSoundOption;
// Called for -console (the platform opens its debug console).
extern void (*openDebugConsoleHook)(void);

// The Windows option parser: option without its hyphen or slash, next the
// following argument or null; answers 1 when next was used. Errors are
// Fatal reports with the usage (exit status 7).
int setOptionWindows(const char *option, const char *next);
// The Windows usage text, with the help when printHelp is set.
void reportUsageWindows(void);
// The herald defaults beside the module file (its name up to the last
// backslash, then herald.bmp / herald.wav; without a backslash the module
// name unchanged).
void setHeraldDefaults(const char *moduleFileName);

// The option sources in their order: the string table (ids 1, 2, ... while
// stringResource answers one; an option string loses its first character,
// the next string is its value), then, unless an image is embedded, the
// arguments from the second on until an image name is known; without -v and
// without an image name, applicationName with ".IM". Strings answered by
// stringResource must live for the rest of the run.
void parseOptionSources(int count, char **arguments, int imageEmbedded, const char *(*stringResource)(int id),
                        const char *applicationName);

// The directory to change to when started from the desktop: the image's
// full path cut at its last separator (kept after a drive root's backslash);
// 0 when the path gives no directory to change to.
// Paths are UTF-16 units; size counts units.
int imageDirectoryOfWide(const uint16_t *fullPath, uint16_t *directory, int size);
}
