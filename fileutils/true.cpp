// true: succeed, whatever the arguments.
int true_applet(int, char **)
{
    return 0;
}
