// devhost: the development host (work in progress).
int main() { return 1; }
