# The read builtin over a regular file: split each line into fields and
# sum the third.  The input file is the first argument (run.sh makes it:
# 20,000 lines).
s=0
while read a b c rest; do
    s=$((s + c))
done < "$1"
echo "$s"
