/*
 * Installs the signing keys, then runs the updater.
 */
#include "front/update.h"
#include "package/signature.h"

int main(int argc, char** argv) {
    // Must precede UpdateMain, which checks signatures while copying the package.
    UPDATE_SetSignatureKeys(UPDATE_BuiltInKeys());
    return UpdateMain(argc, argv);
}
