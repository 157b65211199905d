// Debugging printers and dumps of the execution engine.
#pragma once

extern "C" {
// Appends a dump of all processes to the report file (stack.txt) under the heading.
void dumpAllToFileWithChars(int, int, const char *heading);
}
