// Information about the engine's own process for the image: its command
// line, environment, process id and locale.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <langinfo.h>
#include <unistd.h>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unxIpc.h"
#include "plat/unxOsPrim.h"
#include "tran/primTable.h"

// Answers the image's questions about the running process by building new objects from C strings
// and numbers. The building functions return 0 when an allocation fails, and the primitives turn
// that into a pfNoMemory failure. Both locale primitives start from baseGetLocale, which reads the
// environment anew at each call.
extern char **environ;

static const char reportedPath[] = "src/plat/unxProcInfo";

constexpr size_t localeBufferBytes = 1024;

// The answer lies in a static buffer that the next call overwrites. An empty variable counts as
// unset: with LC_ALL empty and LANG=de_DE.UTF-8, the answer is de_DE.UTF-8.
extern "C" const char *baseGetLocale(void) {
  static char locale[localeBufferBytes + 1];
  const char *found = nullptr;
  for (const char *name : {"LC_ALL", "LANG", "LC_CTYPE"}) {
    const char *value = getenv(name);
    if (value && *value) {
      found = value;
      break;
    }
  }
  if (!found) found = setlocale(LC_ALL, nullptr);
  if (!found) found = "";
  strncpy(locale, found, localeBufferBytes);
  // strncpy writes no terminator when the text fills all 1024 bytes.
  locale[localeBufferBytes] = 0;
  return locale;
}

namespace {

// An Array of Strings of count C strings; 0 when it cannot be allocated.
Oop stringArray(char *const *strings, uint32_t count) {
  Oop answer = osNewArray(count);
  for (uint32_t i = 0; answer && i < count; i++) {
    Oop s = osString(strings[i]);
    // One failed string gives up the whole Array, so no partly filled answer gets out.
    if (!s) return 0;
    storeSlot(hdr(answer), i, s, reportedPath, __LINE__);
  }
  return answer;
}

Oop orNoMemory(Oop answer) { return answer ? answer : fail(pfNoMemory); }

Oop primCommandLine(Oop) { return orNoMemory(stringArray(program_argv, program_argv ? (uint32_t)program_argc : 0)); }

Oop primEnvironment(Oop) {
  uint32_t count = 0;
  if (environ)
    while (environ[count]) count++;
  return orNoMemory(stringArray(environ, count));
}

Oop primProcessId(Oop) { return orNoMemory(cSignedToOop((uint32_t)getpid(), 0)); }

Oop primLocale(Oop) { return orNoMemory(osString(baseGetLocale())); }

// Takes a length instead of relying on a terminator, so that primLocaleParts can pass just the
// front of a text.
Oop byteString(const char *text, size_t length) {
  ObjectHeader *h = allocVSObj(sysOop(byteStringClassX), (uint32_t)length);
  if (!h) return 0;
  memcpy(bytesOf(h), text, length);
  return oopOf(h);
}

// Primitive 346: the locale's language and territory, and the character set
// of the current locale.
Oop primLocaleParts(Oop) {
  const char *locale = baseGetLocale();
  // For de_DE.UTF-8 the cut is 5, leaving de_DE; a name without any of these characters, such as
  // C, stays whole.
  size_t cut = strcspn(locale, "@. \t");
  // This follows the locale set through setlocale, not the text found above, so the two parts can
  // disagree.
  const char *codeset = nl_langinfo(CODESET);
  if (!codeset || !*codeset) codeset = "<invalid>";
  Oop answer = osNewArray(2);
  if (!answer) return fail(pfNoMemory);
  Oop name = byteString(locale, cut);
  if (!name) return fail(pfNoMemory);
  storeSlot(hdr(answer), 0, name, reportedPath, __LINE__);
  Oop set = byteString(codeset, strlen(codeset));
  if (!set) return fail(pfNoMemory);
  storeSlot(hdr(answer), 1, set, reportedPath, __LINE__);
  return answer;
}

}  // namespace

extern "C" void initMiscPrims(void) {
  addCPrimitive(691, primCommandLine, 0);
  addCPrimitive(690, primEnvironment, 0);
  addCPrimitive(692, primProcessId, 0);
  addCPrimitive(471, primLocale, 0);
  addCPrimitive(346, primLocaleParts, 0);
}
