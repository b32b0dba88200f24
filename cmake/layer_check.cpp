// Linked with every object of one layer of the stack and only the layers
// below it: an undefined reference here is a call from that layer upward.
int main() { return 0; }
