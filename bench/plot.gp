# Conn/s and server CPU per connection against connections in flight.
# Run as: gnuplot -e "datafile='...'; outfile='...'" bench/plot.gp
set terminal pngcairo size 1400,520 font "DejaVu Sans,11"
set output outfile
set datafile missing "NaN"
set multiplot layout 1,2 title "greetline beside the floor server and nginx (median, bars: min–max)"
set logscale x 2
set xrange [0.7:1500]
set xtics ("1" 1, "16" 16, "256" 256, "1024" 1024)
set xlabel "connections in flight"
set grid
set key outside right top vertical

set title "completed connections per second"
set ylabel "conn/s"
set yrange [0:*]
plot datafile using ($1*0.93):2:3:4 with yerrorlines lw 2 pt 7 title "floor", \
     datafile using 1:8:9:10 with yerrorlines lw 2 pt 5 title "greetline", \
     datafile using ($1*1.07):14:15:16 with yerrorlines lw 2 pt 9 title "nginx"

set title "server CPU per connection"
set ylabel "µs of CPU per connection"
set yrange [0:*]
plot datafile using ($1*0.93):5:6:7 with yerrorlines lw 2 pt 7 title "floor", \
     datafile using 1:11:12:13 with yerrorlines lw 2 pt 5 title "greetline", \
     datafile using ($1*1.07):17:18:19 with yerrorlines lw 2 pt 9 title "nginx"
unset multiplot
