// Process entry of the plugin: serves the provider to its host.
int main() { return 1; }
