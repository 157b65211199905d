// The X resource database of a display and the widget colours taken from it.
//
// Sources are merged so that each overrides the earlier ones: the class file
// in the system's app-defaults, the class file in XAPPLRESDIR (else home),
// the server's RESOURCE_MANAGER string (else ~/.Xdefaults), and the file
// named by XENVIRONMENT (else ~/.Xdefaults-<host>). Lookups are two-level:
// programName.name under resourceClassName.Class.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "plat/platform.h"
#include "plat/x11Display.h"

// Merges the resource sources of a display into one Xrm database, looks up values in it, and turns
// colour names found there into allocated pixels. loadX11Resources must run first, because lookups
// and enumeration find nothing while the record has no database. initializeWidgetColors then walks
// the entries, and widgetColorResource works out from a resource's name which role and widget
// classes it colours. The pixels, and a bitmap of the entries that are set, stay in the display's
// record, where widgetColourOf reads them.
static const char reportedPath[] = "src/plat/x11Resources";

// The order of both tables fixes the entry numbers, role * widgetClasses + widget, so reordering
// either one changes what primitive 1120 answers. Names are compared without regard to case:
// pushButtonSelectionForeground is class 4 and role 2, entry 26.
static const char *const widgetClassNames[widgetClasses] = {
    "widget",         "button",           "checkBox",
    "radioButton",    "pushButton",       "menuButton",
    "scrollerButton", "scrollbarMarkerButton", "scrollbarBody",
    "menu",           "menuBar"};
static const char *const widgetRoleNames[widgetRoles] = {
    "foreground",       "background",          "selectionForeground",       "selectionBackground",
    "inactiveForeground", "inactiveBackground", "inactiveSelectionForeground", "inactiveSelectionBackground",
    "border",           "hiliteEdgeColor",     "shadowEdgeColor",           "traversalHiliteBorder",
    "separator"};

extern "C" {

XrmQuark stringQuark = 0;

static const char *className(void) { return resourceClassName ? resourceClassName : "St80"; }

// Falls back to the password entry of the user when HOME is unset, and answers null when there is
// none. The string is not the caller's to free.
static const char *homeDirectory(void) {
  if (const char *home = getenv("HOME")) return home;
  struct passwd *entry = getpwuid(getuid());
  return entry ? entry->pw_dir : nullptr;
}

// A path buffer big enough for every path built here; growing it when a
// path needs more.
struct PathBuffer {
  char *bytes = nullptr;
  size_t size = 0;
  ~PathBuffer() { free(bytes); }
  // Joins directory, name and suffix in the one buffer, so a returned path lasts only until the
  // next call. The 2 extra bytes are the slash and the final NUL: /home/a with .Xdefaults needs 7
  // + 10 + 2 = 19, and the first allocation is at least 128.
  const char *format(const char *directory, const char *name, const char *suffix = "") {
    size_t needed = strlen(directory) + strlen(name) + strlen(suffix) + 2;
    if (needed > size) {
      size_t want = needed < 128 ? 128 : needed;
      char *grown = (char *)realloc(bytes, want);
      if (!grown)
        reportFatal("Unable to allocate memory for resource file path.", esFatal | esCausePlatform, reportedPath,
                    __LINE__);
      bytes = grown;
      size = want;
    }
    snprintf(bytes, size, "%s/%s%s", directory, name, suffix);
    return bytes;
  }
};

static void mergeFile(XrmDatabase *database, const char *path) {
  // An unreadable or absent file is skipped. True lets entries of the file replace those merged
  // before it, so the order of calls decides which source wins.
  if (path && access(path, R_OK) == 0) XrmCombineFileDatabase(path, database, True);
}

void loadX11Resources(DisplayResourceNode *record) {
  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase("");
  if (!resourceClassName) resourceClassName = "St80";
  const char *home = homeDirectory();
  PathBuffer path;
  mergeFile(&database, path.format("/usr/lib/X11/app-defaults", className()));
  if (const char *dir = getenv("XAPPLRESDIR")) {
    // The directory is copied because the string from getenv must not be changed. One trailing
    // slash is cut off, but a lone slash stays, as it names the root directory.
    char trimmed[4096];
    snprintf(trimmed, sizeof trimmed, "%s", dir);
    size_t n = strlen(trimmed);
    if (n > 1 && trimmed[n - 1] == '/') trimmed[n - 1] = 0;
    mergeFile(&database, path.format(trimmed, className()));
  } else if (home) {
    mergeFile(&database, path.format(home, className()));
  }
  if (const char *server = XResourceManagerString(record->display)) {
    XrmDatabase fromServer = XrmGetStringDatabase(server);
    // The merge overrides existing entries and consumes the source database, so fromServer must
    // not be used or destroyed afterwards.
    XrmMergeDatabases(fromServer, &database);
  } else if (home) {
    mergeFile(&database, path.format(home, ".Xdefaults"));
  }
  if (const char *file = getenv("XENVIRONMENT")) {
    // The variable names a complete file, so no directory is put in front.
    mergeFile(&database, file);
  } else if (home) {
    char host[256] = "";
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the name ends in
    // a NUL even when it is cut short.
    gethostname(host, sizeof host - 1);
    mergeFile(&database, path.format(home, ".Xdefaults-", host));
  }
  record->database = database;
}

int getX11Resource(Display *display, const char *name, const char *classNameOfResource, char **type,
                   XrmValue *value) {
  DisplayResourceNode *record = findDisplay(display);
  if (!record || !record->database) return 0;
  // Xrm expects the name and class lists to be of equal length and to end in NULLQUARK.
  XrmQuark names[3] = {XrmStringToQuark(programName ? programName : "quelmar"), XrmStringToQuark(name), NULLQUARK};
  XrmQuark classes[3] = {XrmStringToQuark(className()), XrmStringToQuark(classNameOfResource), NULLQUARK};
  XrmRepresentation representation;
  // On success the value points into the database, so callers must neither free nor change it.
  if (!XrmQGetResource(record->database, names, classes, &representation, value)) return 0;
  *type = XrmQuarkToString(representation);
  return 1;
}

static int stringResource(Display *display, const char *name, const char *classNameOfResource, XrmValue *value) {
  char *type = nullptr;
  // Only values stored as strings are accepted, because the callers parse the address as text.
  return getX11Resource(display, name, classNameOfResource, &type, value) && type && strcmp(type, "String") == 0 &&
         value->addr;
}

int getLongIntegerX11Resource(Display *display, const char *name, const char *classNameOfResource, long *value) {
  XrmValue found;
  long parsed;
  // The caller's value is written only after a successful parse, so a default placed there
  // beforehand survives. Text after the number is ignored: 12px gives 12.
  if (!stringResource(display, name, classNameOfResource, &found) || sscanf(found.addr, "%ld", &parsed) != 1) return 0;
  *value = parsed;
  return 1;
}

int getBooleanX11Resource(Display *display, const char *name, const char *classNameOfResource, int *value) {
  XrmValue found;
  if (!stringResource(display, name, classNameOfResource, &found)) return 0;
  // The size counts the final NUL, so 5 means exactly four letters, and a longer word that merely
  // begins with true is refused. Other spellings answer 0 and leave the value alone.
  if (found.size == 5 && strncasecmp(found.addr, "true", 4) == 0) {
    *value = 1;
    return 1;
  }
  if (found.size == 6 && strncasecmp(found.addr, "false", 5) == 0) {
    *value = 0;
    return 1;
  }
  return 0;
}

void enumerateX11ResourceDatabase(DisplayResourceNode *record,
                                  Bool (*callback)(XrmDatabase *, XrmBindingList, XrmQuarkList, XrmRepresentation *,
                                                   XrmValue *, XPointer)) {
  if (!record->database) return;
  XrmQuark names[2] = {XrmStringToQuark(programName ? programName : "quelmar"), NULLQUARK};
  XrmQuark classes[2] = {XrmStringToQuark(className()), NULLQUARK};
  // XrmEnumOneLevel visits only resources one name below the program. The record travels as the
  // closure, and enumeration goes on until a callback returns True.
  XrmEnumerateDatabase(record->database, names, classes, XrmEnumOneLevel, callback, (XPointer)record);
}

// ---- widget colours ----

void markCell(DisplayResourceNode *record, unsigned long pixel) {
  if (!record->cellBitmap || pixel >= (unsigned long)record->colorModel.colormap_size) return;
  // One bit per colormap cell: pixel 10 sets bit 2 of byte 1.
  record->cellBitmap[pixel / 8] |= (uint8_t)(1u << (pixel % 8));
}

void lookupAndAllocWidgetColor(DisplayResourceNode *record, const char *colorName, int entry) {
  XColor exact, screen;
  if (!XLookupColor(record->display, record->colormap, colorName, &exact, &screen)) return;
  // The exact colour is tried first, then the closest one the screen offers. If neither can be
  // allocated the entry stays unset.
  XColor chosen = exact;
  if (!XAllocColor(record->display, record->colormap, &chosen)) {
    chosen = screen;
    if (!XAllocColor(record->display, record->colormap, &chosen)) return;
  }
  record->widgetColors[entry] = chosen.pixel;
  // The separate bit is needed because 0 is a valid pixel and cannot mean unset.
  record->widgetColorSet[entry / 8] |= (uint8_t)(1u << (entry % 8));
  // Only in the other visual classes is a pixel the index of a single colormap cell. Here it is
  // made up of separate red, green and blue parts.
  if (record->colorModel.c_class != TrueColor && record->colorModel.c_class != DirectColor)
    markCell(record, chosen.pixel);
}

static bool widgetColorIsSet(DisplayResourceNode *record, int entry) {
  return record->widgetColorSet[entry / 8] & (1u << (entry % 8));
}

static int roleNamed(const char *name) {
  for (int role = 0; role < widgetRoles; role++)
    if (strcasecmp(name, widgetRoleNames[role]) == 0) return role;
  return -1;
}

static Bool widgetColorResource(XrmDatabase *, XrmBindingList, XrmQuarkList quarks, XrmRepresentation *type,
                                XrmValue *value, XPointer closure) {
  auto *record = (DisplayResourceNode *)closure;
  if (*type != stringQuark || !value->addr) return False;
  XrmQuark last = NULLQUARK;
  // The list holds the full path of the resource, and only its last part names the colour.
  for (XrmQuarkList q = quarks; *q != NULLQUARK; q++) last = *q;
  if (last == NULLQUARK) return False;
  const char *name = XrmQuarkToString(last);
  const char *colorName = value->addr;
  if (strcasecmp(name, "borderColor") == 0) {
    lookupAndAllocWidgetColor(record, colorName, borderColorEntry);
    return False;
  }
  for (int widget = 0; widget < widgetClasses; widget++) {
    size_t n = strlen(widgetClassNames[widget]);
    // A matching prefix does not settle the class: menuBarForeground also begins with menu, but
    // BarForeground is no role, so the search goes on to menuBar.
    if (strncasecmp(name, widgetClassNames[widget], n) != 0) continue;
    int role = roleNamed(name + n);
    if (role >= 0) {
      lookupAndAllocWidgetColor(record, colorName, role * widgetClasses + widget);
      return False;
    }
  }
  // A bare role such as foreground applies to all widget classes but skips entries already set. A
  // class-specific resource therefore wins in either order: if it comes first it is kept, if later
  // it overwrites.
  int role = roleNamed(name);
  if (role >= 0)
    for (int widget = 0; widget < widgetClasses; widget++)
      if (!widgetColorIsSet(record, role * widgetClasses + widget))
        lookupAndAllocWidgetColor(record, colorName, role * widgetClasses + widget);
  return False;
}

// The pixel of a widget colour entry (role x 11 + widget class) when a
// resource set it (primitive 1120).
int widgetColourOf(Display *display, int entry, unsigned long *pixel) {
  DisplayResourceNode *record = findDisplay(display);
  // The range is checked before the bitmap is indexed. An unknown display counts as a colour that
  // is not set.
  if (!record || entry < 0 || entry >= widgetColorEntries || !widgetColorIsSet(record, entry)) return 0;
  *pixel = record->widgetColors[entry];
  return 1;
}

// Needs the record's database, display, colormap and colour model in place. Without a database it
// does nothing.
void initializeWidgetColors(DisplayResourceNode *record) { enumerateX11ResourceDatabase(record, widgetColorResource); }

}  // extern "C"
