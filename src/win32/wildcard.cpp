// tagtrim-batch.exe expands the wildcards of its operands (*.html,
// docs\*.htm) as other MinGW programs do, since cmd.exe leaves that to the
// program: the C runtime's start-up code does it, wide command line
// included, where this is set. A pattern that matches nothing stays as it
// was given, and is then no such file. tagtrim.exe, which takes one file,
// does not link this.
int _dowildcard = -1;
