// Version texts and their comparison (unit ver_cmp).
#pragma once

int VER_Parse(const char* text, char* value, char* type, int* cIndicator);
int VER_CompareKeys(const char* imageType, const char* boardType, const char* imageValue,
                    const char* boardValue, int typeLength, int valueLength);
int VER_Compare(const char* imageVersion, const char* deviceVersion);
