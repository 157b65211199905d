// Turns an image file written by this engine into the other byte order, as a
// machine of that order would have written it (a test tool).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Answers false with a message when the file cannot be turned around (not a
// raw image of this machine's order, or one whose layout does not hold).
bool swapImageBytes(std::vector<uint8_t> &file, std::string &error);
