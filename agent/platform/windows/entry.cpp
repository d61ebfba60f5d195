// The process entry point on Windows: wmain, so that nothing of ours goes
// through the ANSI code page.
int netcheckMain();

int wmain(int, wchar_t**) { return netcheckMain(); }
