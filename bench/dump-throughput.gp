# Dump throughput against message size, from bench/run's results:
#   gnuplot -e "data='throughput.dat'; out='dump-throughput.png'" dump-throughput.gp
set terminal pngcairo size 900,560 font ",10" noenhanced
set output out
set title "TavCiPrintBuffer, level 2, 16 bytes a row: message bytes per second"
set xlabel "message size (bytes)"
set ylabel "MB/s of message"
set logscale xy
set format x "%.0s%cB"
set xrange [48:24e6]
set grid
set key right bottom box opaque
plot data using 1:2 with linespoints lw 2 title "library, in process (to /dev/null)", \
     data using 1:3 with linespoints lw 2 title "memcpy of the same output, in process", \
     data using 1:4 with linespoints lw 2 title "library, whole process (dump_file > /dev/null)", \
     data using 1:5 with linespoints lw 2 title "cat of the same output, whole process"
