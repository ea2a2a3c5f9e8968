// Picture sorting and the JPEG component.
#pragma once

int PictureSortRun();
void JpegTest();
