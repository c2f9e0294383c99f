# cmake -DINPUT=FILE -DOUTPUT_DIR=DIR -P EmbedFirmware.cmake: the firmware
# image as VeltaroBinaryData::firmware_bin and firmware_binSize, the names the
# engine reads in the desktop build (where JUCE's juceaide writes them).
file(READ ${INPUT} hex HEX)
file(SIZE ${INPUT} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT_DIR}/VeltaroBinaryData.h
"#pragma once\n\nnamespace VeltaroBinaryData\n{\nextern const char* firmware_bin;\nconst int firmware_binSize = ${size};\n}\n")
file(WRITE ${OUTPUT_DIR}/VeltaroBinaryData.cpp
"#include \"VeltaroBinaryData.h\"\n\nnamespace\n{\nconst unsigned char data[] = {\n${bytes}\n};\n}\n\nconst char* VeltaroBinaryData::firmware_bin = reinterpret_cast<const char*> (data);\n")
