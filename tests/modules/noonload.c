/* A shared object without the entry point. */
int NotTheEntryPoint(void);
int NotTheEntryPoint(void) { return 0; }
