// Process entry.
int WinMain(int argc, char** argv);
// Passes the arguments to WinMain and returns its exit code.
int main(int argc, char** argv) { return WinMain(argc, argv); }
