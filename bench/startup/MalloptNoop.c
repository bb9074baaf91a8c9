/* mallopt as a no-op that fails: preloaded, it leaves a program that tunes
   its heap on glibc's defaults, to measure the program untuned. */
int mallopt(int AParam, int AValue) {
    (void)AParam;
    (void)AValue;
    return 0;
}
