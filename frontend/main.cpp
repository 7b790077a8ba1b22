// Program entry of kbasic.
int main() { return 0; }
