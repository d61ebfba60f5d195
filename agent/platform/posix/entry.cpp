// The process entry point on Linux.
int netcheckMain();

int main() { return netcheckMain(); }
