// false: fail, whatever the arguments.
int false_applet(int, char **)
{
    return 1;
}
