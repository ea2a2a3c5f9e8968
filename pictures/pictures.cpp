// Placeholders until the picture work is built.
#include "pictures/pictures.h"

int PictureSortRun() { return 0; }
void JpegTest() {}
