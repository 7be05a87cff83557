// Makes java_random_vectors.txt with OpenJDK's jshell:
//   jshell -R-Dfile.encoding=UTF-8 java_random.jsh > java_random_vectors.txt
// Per seed: "seed S", then 24 rounds of nextDouble, nextBoolean and
// nextGaussian interleaved on one generator (doubles as raw bits in hex and
// as Java prints them), then "derived D": a fresh generator's second nextInt.
long[] seeds = {0L, 42L, 51L, -1L, 47382911L, Long.MAX_VALUE};
for (long s : seeds) {
    System.out.println("seed " + s);
    java.util.Random r = new java.util.Random(s);
    for (int i = 0; i < 24; i++) {
        double d = r.nextDouble();
        boolean b = r.nextBoolean();
        double g = r.nextGaussian();
        System.out.println("D " + Long.toHexString(Double.doubleToRawLongBits(d)) + " " + d);
        System.out.println("B " + (b ? 1 : 0));
        System.out.println("G " + Long.toHexString(Double.doubleToRawLongBits(g)) + " " + g);
    }
    java.util.Random q = new java.util.Random(s);
    q.nextInt();
    System.out.println("derived " + q.nextInt());
}
/exit
