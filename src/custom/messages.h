// Messages of the customization subsystem (macros, so that the format
// checks of the logging calls see them).
#pragma once

// OEM data and custom package.
#define MSG_UNZIP_COMMAND "%s .\n"
#define MSG_UNZIP_FAILED "tar file %s failed.\n"
#define MSG_LOAD_MANU_INFO_FAILED "UPDATE_LoadManuInfo failed.\n"
#define MSG_LOAD_CFG_INFO_FAILED "UPDATE_LoadCfgInfo failed.\n"
// Logged for the logo and for the resource archive alike; the file name argument tells which of
// the two failed.
#define MSG_LOAD_FILE_FAILED "UPDATE_LoadLogoFile %s failed.\n"
#define MSG_LOAD_MANU_INFO_FILE "UPDATE_LoadManuInfo file : %s.\n"
#define MSG_ADAPT_MANU_INFO_FAILED "UPDATE_AdaptManuInfo file failed: %s.\n"
#define MSG_COMMAND "%s\n"
#define MSG_READ_MANU_INFO_FAILED "Read MaunInfoFile: %s failed\n"
#define MSG_WRITE_MANU_INFO_FAILED "Write MaunInfoFile: %s failed\n"

// Language configuration.
#define MSG_DEV_CAP_MISSING "%s inexistence\n"
#define MSG_DEV_CAP_OPEN_FAILED "Failed to open file(%s)\n"
#define MSG_XML_NULL "XmlNode is NULL.\n"
#define MSG_CUSTOM_NODE_NULL "A custom node is NULL.\n"
#define MSG_CUR_LANGUAGE_NULL "Current language node is NULL.\n"
#define MSG_CUR_LANGUAGE_BAD "Failed to change current language(%s).\n"
#define MSG_NO_LANGUAGE "Default and support language are inexistence.\n"
// The mask is printed in decimal, one bit per language number: 6 means languages 1 and 2 are
// supported.
#define MSG_NOT_SUPPORTED "Default language(%u) is not in support language(%u).\n"
// The mask is passed as a signed int here, so one with bit 31 set shows as a negative number.
#define MSG_GOT_LANGUAGE "Get xml language default:%u, support:%d.\n"
#define MSG_CFG_OPEN_FAILED "Failed to open %s.\n"
#define MSG_CFG_WRITE_FAILED "Failed to write %s.\n"
// %ld needs a long, so the caller holds the int result of UPDATE_LoadCfgInfo in a long before
// logging it.
#define MSG_CFG_LOAD_FAILED "Failed to load %s, %ld.\n"
