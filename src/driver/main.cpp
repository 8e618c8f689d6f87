// main.cpp -- temporary entry until the command driver lands.
int main() { return 0; }
