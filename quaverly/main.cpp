/*
 * Passes the command line to QuaverlyMain and returns its result.
 */
#include "quaverly/shell/QuaverlyMain.h"

int main(int argc, char** argv) {
    return QuaverlyMain(argc, argv);
}
