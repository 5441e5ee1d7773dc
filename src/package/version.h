// Version texts and their comparison (unit ver_cmp).
#pragma once

int VER_Parse(const char* text, char* value, char* type, int* cIndicator);
int VER_CompareKeys(const char* imageType, const char* boardType, const char* imageValue,
                    const char* boardValue, int typeLength, int valueLength);
int VER_Compare(const char* imageVersion, const char* deviceVersion);

// The order of two versions without the rule that a text ending in 'T' (a
// test designation) counts as newer: one trailing 'T' is dropped from each
// and the rest compared as VER_Compare does. 1 image newer, 0 equal, -1 image
// older or of other type characters; kVersionUnordered when either text is
// absent or invalid. Logs nothing.
inline constexpr int kVersionUnordered = -2;
int VER_Order(const char* imageVersion, const char* deviceVersion);
