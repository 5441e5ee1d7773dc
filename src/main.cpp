#include "front/update.h"

int main(int argc, char** argv) {
    return UpdateMain(argc, argv);
}
