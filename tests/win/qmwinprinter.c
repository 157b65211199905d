/* Installs a PostScript printer for the printing tests, in the wine prefix
 * the program runs in:
 *
 *   qmwinprinter NAME PPD OUTPUT
 *
 * adds the driver NAME (wine's PostScript driver reading the PPD file
 * named), a printer NAME on port LPT1: with that driver, makes it the
 * default printer, and tells wine's spooler where that port's jobs go
 * (OUTPUT: a Unix file name, or "|" and a shell command that reads the job
 * on its standard input). Ends with 0, or names the call that failed and
 * ends with 1. A printer of that name already there is kept. */
#include <windows.h>
#include <winspool.h>
#include <stdio.h>

static int failed(const char *call) {
  fprintf(stderr, "qmwinprinter: %s failed (error %lu)\n", call, (unsigned long)GetLastError());
  return 1;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 4) {
    fputs("usage: qmwinprinter NAME PPD OUTPUT\n", stderr);
    return 2;
  }
  wchar_t *name = argv[1], *ppd = argv[2], *output = argv[3];
  wchar_t port[] = L"LPT1:", driver[] = L"wineps.drv", raw[] = L"RAW", processor[] = L"winprint";

  /* Where the port's jobs go: read by wine's spooler for each job. */
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Printing\\Spooler", 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                      NULL) != ERROR_SUCCESS)
    return failed("RegCreateKeyExW");
  LONG set = RegSetValueExW(key, port, 0, REG_SZ, (const BYTE *)output, (DWORD)(wcslen(output) + 1) * sizeof(wchar_t));
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) return failed("RegSetValueExW");

  DRIVER_INFO_3W d = {0};
  d.cVersion = 3;
  d.pName = name;
  d.pDriverPath = driver;
  d.pDataFile = ppd;
  d.pConfigFile = driver;
  d.pDefaultDataType = raw;
  if (!AddPrinterDriverExW(NULL, 3, (BYTE *)&d, APD_COPY_NEW_FILES | APD_COPY_FROM_DIRECTORY))
    return failed("AddPrinterDriverExW");

  PRINTER_INFO_2W p = {0};
  p.pPrinterName = name;
  p.pPortName = port;
  p.pDriverName = name;
  p.pPrintProcessor = processor;
  p.pDatatype = raw;
  HANDLE printer = AddPrinterW(NULL, 2, (BYTE *)&p);
  if (!printer && GetLastError() != ERROR_PRINTER_ALREADY_EXISTS) return failed("AddPrinterW");
  if (printer) ClosePrinter(printer);
  if (!SetDefaultPrinterW(name)) return failed("SetDefaultPrinterW");
  return 0;
}
