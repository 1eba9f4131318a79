// Command-line stand-in for the file manager (commands follow).
int main() { return 2; }
