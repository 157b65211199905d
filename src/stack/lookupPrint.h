// Printing a method's name: "Class>>selector", "Class(Definer)>>selector",
// "[] in Class>>selector" for blocks, ">>unboundMethod" when no method
// dictionary of the class chain holds the method. Safe on any words.
#pragma once
#include <cstdio>

#include "mman/mmObject.h"

extern "C" {
void printMethodFor(FILE *file, Oop receiver, Oop cls, Oop method);
void printMethod(FILE *file, Oop method);
void printMethodName(FILE *file, Oop receiver, Oop method);
}
