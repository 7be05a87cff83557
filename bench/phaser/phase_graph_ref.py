#!/usr/bin/python3
"""An independent transcription of the feature thread graph steps of region
phasing (build, index, prune, crossing splits, the diploid programme), for
checking bench_phaser solve. Plain lists and full copies: small cases only.

  phase_graph_ref.py gen N SEED CASES.txt    N seeded random cases
  phase_graph_ref.py run CASES.txt OUT.txt    the expected output of each
  phase_graph_ref.py solve CASE.txt [--prune_factor N --prune_ratio R]

Python 3 standard library only.
"""
import math
import random
import sys


class Graph:
    def __init__(self):
        self.feat = []      # vertex -> (locus, allele)
        self.outs = []      # vertex -> [edge id]
        self.ins = []
        self.edges = []     # [src, dst, weight, alive]
        self.outw = []
        self.inw = []

    def add_node(self, f):
        self.feat.append(f)
        self.outs.append([])
        self.ins.append([])
        self.outw.append(0)
        self.inw.append(0)
        return len(self.feat) - 1

    def add_edge(self, u, v, w):
        eid = None
        for e in self.outs[u]:
            if self.edges[e][1] == v:
                eid = e
                break
        if eid is None:
            eid = len(self.edges)
            self.edges.append([u, v, 0, True])
            self.outs[u].append(eid)
            self.ins[v].append(eid)
        self.edges[eid][2] += w
        self.outw[u] += w
        self.inw[v] += w

    def remove(self, u, v):
        for e in list(self.outs[u]):
            if self.edges[e][1] == v:
                self.edges[e][3] = False
                self.outs[u].remove(e)
                self.ins[v].remove(e)

    def has_edge(self, u, v):
        return any(self.edges[e][1] == v for e in self.outs[u])

    def out_targets(self, u):
        return [self.edges[e][1] for e in self.outs[u]]

    def in_sources(self, v):
        return [self.edges[e][0] for e in self.ins[v]]

    def dot(self):
        s = "digraph FeatureThread{"
        for i, (loc, al) in enumerate(self.feat):
            s += '\tV%d [%s label="V%d_%d_%d"];\n' % (i, "shape=box" if al == 0 else "", i, loc, al)
        for u, v, w, alive in self.edges:
            if alive:
                red = self.feat[u][1] == 0 and self.feat[v][1] == 0
                s += '\tV%d -> V%d [color=%s label="%d"];\n' % (u, v, "red" if red else "blue", w)
        return s + "}"


class Solver:
    def __init__(self, features, threads, factor, ratio):
        self.features = features
        self.threads = threads   # lists of (locus, allele)
        self.factor = factor
        self.ratio = ratio
        self.graph = None

    def init_graph(self):
        g = Graph()
        where = {}
        for f in self.features:
            if f[1] >= 0:
                where[f] = g.add_node(f)
        for t in self.threads:
            for i in range(len(t) - 1):
                a, b = t[i], t[i + 1]
                if a[1] >= 0 and b[1] >= 0 and a in where and b in where:
                    g.add_edge(where[a], where[b], 1)
        self.graph = g

    def index(self):
        self.findex = {}
        for i, f in enumerate(self.features):
            self.findex[f] = i
        self.occ = [[] for _ in self.features]
        for ti, t in enumerate(self.threads):
            for p, f in enumerate(t):
                if f in self.findex:
                    self.occ[self.findex[f]].append((ti, p))

    def prune(self):
        old = self.graph
        new = Graph()
        for f in old.feat:
            new.add_node(f)
        for u, v, c, alive in old.edges:
            if not alive:
                continue
            if c >= self.factor or c >= self.ratio * old.outw[u] or c >= self.ratio * old.inw[u]:
                new.add_edge(u, v, c)
        self.graph = new

    # ---- crossings ----
    def find_x(self, a):
        g = self.graph
        if len(g.ins[a]) < 2 or len(g.outs[a]) < 1:
            return None
        chain = [a]
        while len(g.outs[chain[-1]]) == 1:
            t = g.out_targets(chain[-1])[0]
            if len(g.outs[t]) == 0 or t == a or len(g.ins[t]) != 1:
                return None
            chain.append(t)
        cf = [g.feat[v] for v in chain]
        ln = cf[-1][0] - cf[0][0]
        return {"chain": chain, "cf": cf, "len": ln, "stage": 0, "priority": float(ln)}

    def prepare(self, x):
        g = self.graph
        head, tail = x["chain"][0], x["chain"][-1]
        if len(g.ins[head]) < 2 or len(g.outs[tail]) < 2:
            return False
        x["in_vs"] = g.in_sources(head)
        x["out_vs"] = g.out_targets(tail)
        x["cnt"] = [[0] * len(x["out_vs"]) for _ in x["in_vs"]]
        x["link"] = [[False] * len(x["out_vs"]) for _ in x["in_vs"]]
        return True

    def match(self, v, f, p, forward):
        g = self.graph
        nb = g.out_targets if forward else g.in_sources
        cands = []
        for k, w in enumerate(nb(v)):
            if g.feat[w] == f[p]:
                cands.append((k, {w}))
        h = p + 1 if forward else p - 1
        while len(cands) >= 2 and 0 <= h < len(f):
            kept = []
            for k, front in cands:
                nf = {w for u in front for w in nb(u) if g.feat[w] == f[h]}
                if nf:
                    kept.append((k, nf))
            cands = kept
            h = h + 1 if forward else h - 1
        return cands

    def count_links(self, x):
        c = len(x["chain"])
        for t, e in self.occ[self.findex[x["cf"][0]]]:
            f = self.threads[t]
            if not (len(f) > e + c and e > 0):
                continue
            if any(f[e + i] != x["cf"][i] for i in range(c)):
                continue
            out = self.match(x["chain"][-1], f, e + c, True)
            inn = self.match(x["chain"][0], f, e - 1, False)
            if len(out) == 1 and len(inn) == 1:
                x["cnt"][inn[0][0]][out[0][0]] += 1

    def split(self):
        g = self.graph
        queue = []       # kept sorted by (stage, priority, head)
        reg = set()

        def push(x):
            queue.append(x)
            reg.add(x["chain"][0])

        for m in range(len(g.feat)):
            x = self.find_x(m)
            if x:
                push(x)
        while queue:
            queue.sort(key=lambda x: (x["stage"], x["priority"], x["chain"][0]))
            x = queue.pop(0)
            head, tail = x["chain"][0], x["chain"][-1]
            if not self.prepare(x):
                reg.discard(head)
                continue
            if x["stage"] == 1:
                reg.discard(head)
                continue
            self.count_links(x)
            total = sum(sum(r) for r in x["cnt"])
            ni, no = len(x["in_vs"]), len(x["out_vs"])
            if total >= 10:
                ok = True
                for i in range(ni):
                    for j in range(no):
                        n = x["cnt"][i][j]
                        x["link"][i][j] = n >= self.factor or n >= self.ratio * total
            else:
                for i in range(ni):
                    for j in range(no):
                        x["link"][i][j] = x["cnt"][i][j] != 0
                ok = all(any(x["link"][i]) for i in range(ni)) and \
                    all(any(x["link"][i][j] for i in range(ni)) for j in range(no))
            if not ok:
                x["stage"] = 1
                queue.append(x)
                continue
            for v in x["in_vs"]:
                g.remove(v, head)
            for v in x["out_vs"]:
                g.remove(tail, v)
            first = True
            for i in range(ni):
                for j in range(no):
                    if not x["link"][i][j]:
                        continue
                    w = x["cnt"][i][j]
                    if first:
                        s, t = head, tail
                        first = False
                    else:
                        copy = [g.add_node(f) for f in x["cf"]]
                        for a, b in zip(copy, copy[1:]):
                            g.add_edge(a, b, w)
                        s, t = copy[0], copy[-1]
                    g.add_edge(x["in_vs"][i], s, w)
                    g.add_edge(t, x["out_vs"][j], w)
            reg.discard(head)
            for r in sorted(set(x["in_vs"]) | set(x["out_vs"])):
                a = r
                if len(g.ins[a]) == 1:
                    a = g.in_sources(a)[0]
                    while len(g.ins[a]) == 1 and a != r and len(g.outs[a]) == 1:
                        a = g.in_sources(a)[0]
                if len(g.ins[a]) >= 2 and a not in reg:
                    nx = self.find_x(a)
                    if nx:
                        push(nx)

    # ---- the diploid programme ----
    def full_match(self, v, t, d):
        f = self.threads[t]
        if d >= len(f):
            return True
        tf, vf = f[d], self.graph.feat[v]
        assert tf[0] == vf[0]
        if tf[1] != -1 and vf[1] != -1 and tf[1] != vf[1]:
            return False
        if d == len(f) - 1 or not self.graph.outs[v]:
            return True
        return any(self.full_match(w, t, d + 1) for w in self.graph.out_targets(v))

    @staticmethod
    def update(src, v, f, threads):
        tgt = {"vss": src["vss"] + [v], "hap": src["hap"] + [f], "matched": list(src["matched"]),
               "tp": [], "pen": src["pen"]}
        for t, p in src["tp"]:
            ft = threads[t]
            if p == len(ft) - 1:
                tgt["matched"].append(t)
            elif ft[p + 1] == f or ft[p + 1][1] < 0:
                tgt["tp"].append((t, p + 1))
        return tgt

    @staticmethod
    def total_match(node):
        s = set()
        for h in node["haps"]:
            s.update(h["matched"])
            s.update(t for t, _ in h["tp"])
        return len(s)

    def score(self, node):
        return self.total_match(node) - node["haps"][0]["pen"] - node["haps"][1]["pen"]

    def dp(self):
        g = self.graph
        loci, lfeat, loc2 = [], [], {}
        for f in self.features:
            if not loci or loci[-1] != f[0]:
                loci.append(f[0])
                lfeat.append([])
                loc2[f[0]] = len(loci) - 1
            lfeat[-1].append(f)
        n = len(loci)
        starting = [[] for _ in range(n)]
        for ti, t in enumerate(self.threads):
            if t:
                starting[loc2[t[0][0]]].append(ti)
        verts = [[] for _ in range(n)]
        for v, f in enumerate(g.feat):
            if f[0] in loc2:
                verts[loc2[f[0]]].append(v)
        prev = []
        for p in range(n):
            vs = verts[p]
            cur = [{"vs": (vs[i], vs[j]), "haps": None} for i in range(len(vs)) for j in range(i, len(vs))]
            for S in cur:
                if p == 0:
                    S["haps"] = [{"vss": [v], "hap": [g.feat[v]], "matched": [], "tp": [], "pen": 0} for v in S["vs"]]
                    continue
                best, best_score = None, None
                for V in prev:
                    for swapped in (True, False):
                        a = (V["vs"][1], V["vs"][0]) if swapped else V["vs"]
                        hs = [V["haps"][1], V["haps"][0]] if swapped else V["haps"]
                        ok = True
                        edge = []
                        for h in range(2):
                            e = g.has_edge(a[h], S["vs"][h])
                            edge.append(e)
                            if not (e or not g.outs[a[h]] or not g.ins[S["vs"][h]]):
                                ok = False
                        if not ok:
                            continue
                        cand = {"vs": S["vs"], "haps": []}
                        tlen = min(len(hs[0]["tp"]), len(hs[1]["tp"]))
                        for h in range(2):
                            b = S["vs"][h]
                            nh = self.update(hs[h], b, g.feat[b], self.threads)
                            if not edge[h]:
                                s = sum(1 for t in starting[p]
                                        if self.threads[t][0] == g.feat[b] or self.threads[t][0][1] < 0)
                                nh["pen"] += min(tlen, s)
                            cand["haps"].append(nh)
                        sc = self.score(cand)
                        if best is None or sc > best_score:
                            best, best_score = cand, sc
                assert best is not None
                S["haps"] = best["haps"]
            for S in cur:
                for t in starting[p]:
                    f = self.threads[t]
                    for h in range(2):
                        v = S["vs"][h]
                        if (f[0] == S["haps"][h]["hap"][-1] or f[0][1] < 0) and \
                                (len(f) == 1 or self.full_match(v, t, 0)):
                            S["haps"][h]["tp"].append((t, 0))
            prev = cur
        chosen, best = None, 0
        for node in prev:
            sc = self.score(node)
            if sc > best:
                chosen, best = node, sc
        if chosen is None:
            return None
        A = set(chosen["haps"][0]["matched"]) | {t for t, _ in chosen["haps"][0]["tp"]}
        B = set(chosen["haps"][1]["matched"]) | {t for t, _ in chosen["haps"][1]["tp"]}
        e0, e1 = len(A - B), len(B - A)
        x = e0 + e1
        if x == 0:
            return None
        z = 2.0 * (x // 2 - min(e0, e1)) / math.sqrt(x)
        if not z < 3.0:
            return None
        hom = [1 if a == b else 0 for a, b in zip(chosen["haps"][0]["vss"], chosen["haps"][1]["vss"])]
        return chosen["haps"][0]["hap"], chosen["haps"][1]["hap"], hom, (len(A), len(B))


def solve_text(features, threads, factor, ratio):
    s = Solver(features, threads, factor, ratio)
    s.init_graph()
    s.index()
    s.prune()
    s.split()
    r = s.dp()
    out = []
    if r:
        h0, h1, hom, sup = r
        out.append("result 1")
        out.append(" ".join(["hap0"] + ["%d/%d" % f for f in h0]))
        out.append(" ".join(["hap1"] + ["%d/%d" % f for f in h1]))
        out.append(" ".join(["hom"] + [str(b) for b in hom]))
        out.append("support %d %d" % sup)
    else:
        out += ["result 0", "hap0", "hap1", "hom", "support 0 0"]
    return "\n".join(out) + "\n" + s.graph.dot() + "\n"


def parse_lines(lines):
    features, threads = [], []
    for line in lines:
        w = line.split()
        if not w or w[0].startswith("#"):
            continue
        if w[0] == "F":
            features.append((int(w[1]), int(w[2])))
        elif w[0] == "T":
            threads.append([tuple(int(x) for x in p.split("/")) for p in w[2:]])
        else:
            raise ValueError("bad line: " + line)
    return features, threads


def prune_opts(words):
    factor, ratio = 3, 0.15
    for i in range(0, len(words), 2):
        if words[i] == "--prune_factor":
            factor = int(words[i + 1])
        elif words[i] == "--prune_ratio":
            ratio = float(words[i + 1])
        else:
            raise ValueError("unknown option " + words[i])
    return factor, ratio


def gen_case(rng):
    """Threads copying one of two haplotypes, with allele errors and unknown
    alleles, so that paths cross and reads can tell the crossings apart."""
    nloci = rng.randint(3, 12)
    loci, step = [], rng.choice([1, 7, 100])
    pos = rng.randint(0, 50)
    nal = []
    for _ in range(nloci):
        loci.append(pos)
        pos += step * rng.randint(1, 3)
        nal.append(rng.randint(1, 4))
    haps = [[rng.randrange(k) for k in nal] for _ in range(2)]
    for i in range(nloci):
        if rng.random() < 0.35:
            haps[1][i] = haps[0][i]
    err, unk = rng.choice([0.0, 0.02, 0.1, 0.3]), rng.choice([0.0, 0.05, 0.2])
    nthreads = rng.randint(5, 200)
    threads = []
    for _ in range(nthreads):
        a = rng.randrange(nloci)
        b = rng.randrange(a, min(nloci, a + rng.choice([1, 2, 4, 12])))
        h = haps[rng.randrange(2)]
        t = []
        for i in range(a, b + 1):
            r = rng.random()
            al = h[i]
            if r < unk:
                al = -1
            elif r < unk + err:
                al = rng.randrange(nal[i])
            t.append((loci[i], al))
        threads.append(t)
    features = [(loci[i], k) for i in range(nloci) for k in range(nal[i])]
    factor = rng.choice([1, 2, 3, 3, 4, 6])
    ratio = rng.choice([0.0, 0.05, 0.15, 0.15, 0.3])
    return features, threads, factor, ratio


def main(argv):
    if len(argv) >= 2 and argv[1] == "gen" and len(argv) == 5:
        n, seed = int(argv[2]), int(argv[3])
        rng = random.Random(seed)
        with open(argv[4], "w") as out:
            for k in range(n):
                features, threads, factor, ratio = gen_case(rng)
                out.write("== case %d --prune_factor %d --prune_ratio %g\n" % (k, factor, ratio))
                for f in features:
                    out.write("F %d %d\n" % f)
                for i, t in enumerate(threads):
                    out.write("T r%d %s\n" % (i, " ".join("%d/%d" % f for f in t)))
        return 0
    if len(argv) >= 2 and argv[1] == "run" and len(argv) == 4:
        cases, cur = [], None
        with open(argv[2]) as f:
            for line in f:
                w = line.split()
                if w[:2] == ["==", "case"]:
                    cur = [w[2], prune_opts(w[3:]), []]
                    cases.append(cur)
                elif w:
                    cur[2].append(line)
        with open(argv[3], "w") as out:
            for cid, (factor, ratio), lines in cases:
                features, threads = parse_lines(lines)
                out.write("== case %s\n" % cid)
                out.write(solve_text(features, threads, factor, ratio))
        return 0
    if len(argv) >= 3 and argv[1] == "solve":
        factor, ratio = prune_opts(argv[3:])
        with open(argv[2]) as f:
            features, threads = parse_lines(f.readlines())
        sys.stdout.write(solve_text(features, threads, factor, ratio))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
