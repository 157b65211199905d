// The shape a compiled method (or block) object must have before the
// translator reads it: a pointer object whose class is a class with an
// indexable format, its named slots within its size, slot 0 a byte object
// holding a header that decodes within its bytes. Used by the translator on
// every method it is given and by the check of a loaded image.
#pragma once
#include "mman/mmObject.h"

// Null when the method object fits, else what is wrong with it. Reads only
// the method, its class and its bytes object, and assumes each reference
// names a real header (as in a heap that passed the load check).
const char *methodObjectProblem(Oop method);
// The arguments a method's header declares (for a method that passed
// methodObjectProblem).
int methodArgCount(Oop method);
// The arguments a selector takes, read from its characters as the compiler
// names them (a keyword selector one per colon, a binary selector one, a
// unary none); -1 when the selector is no byte object or has no characters.
int selectorArgCount(Oop selector);
