// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "tools/desc_lab_sweep.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/desc_lab_eval.hpp"
#include "tools/desc_lab_sets.hpp"
#include "tools/evaluate.hpp"
#include "tools/lab_pipeline.hpp"
#include "tools/learning.hpp"
#include "tools/projection.hpp"

namespace ostrel::tools::desc_lab {

// Cross-checked projection experiments. Sets: "dev" (frames of each clip
// form a group) or files written by rawaug; a group name "clip/..." belongs
// to that clip, other names (synthetic) to no clip.
// sweep RAW LABELS PCA MODES SETS... ; parameter grid read from stdin lines
// "out reg power post".
int cmd_sweep(const std::vector<std::string>& a) {
    const Set dev = load_set(a[1]);
    const auto lab = load_labels(a[2]);
    // LAB_EVAL=RAW,LABELS: another set, grouped with the projection learned from everything.
    std::optional<Set> other;
    std::vector<std::string> other_labels;
    if (const char* e = std::getenv("LAB_EVAL")) {
        const std::string v = e;
        other = load_set(v.substr(0, v.find(',')));
        const auto ol = load_labels(v.substr(v.find(',') + 1));
        for (const auto& n : other->names) other_labels.push_back(ol.at(n));
    }
    const int pca = std::stoi(a[3]);
    const std::string modes = a[4];
    std::vector<std::pair<std::string, Set>> sets;
    for (std::size_t i = 5; i < a.size(); ++i) sets.push_back({a[i], a[i] == "dev" ? dev : load_set(a[i])});

    // Folds of shots: by a hash of the shot name, or (LAB_SPLIT=alt) every
    // other shot name in sorted order, as the quality benchmark splits them.
    std::vector<std::string> shot_names;
    for (const auto& [clip, shot] : lab) shot_names.push_back(shot);
    std::sort(shot_names.begin(), shot_names.end());
    shot_names.erase(std::unique(shot_names.begin(), shot_names.end()), shot_names.end());
    const bool alt = std::getenv("LAB_SPLIT") && std::string(std::getenv("LAB_SPLIT")) == "alt";
    auto fold_of = [&](const std::string& clip) {
        const std::string& shot = lab.at(clip);
        if (alt) return int(std::lower_bound(shot_names.begin(), shot_names.end(), shot) - shot_names.begin()) % 2;
        return int(std::hash<std::string>{}(shot) % 2);
    };
    // The groups of matching rows a projection is learned from. fold -1:
    // everything; -2: no dev material at all; 0/1: leave that fold out.
    // With `cluster_of` (clip -> found group), the frames of the clips of
    // one found group form one group.
    auto learning_groups = [&](int fold, const std::map<std::string, int>* cluster_of) {
        std::vector<MatrixRM> groups;
        std::map<int, std::vector<const Mat*>> members;
        for (const auto& [tag, set] : sets)
            for (std::size_t g = 0; g < set.names.size(); ++g) {
                const std::string& name = set.names[g];
                const bool is_dev = tag == "dev" || name.find('/') != std::string::npos;
                if (is_dev) {
                    if (fold == -2) continue;
                    const std::string clip = name.substr(0, name.find('/'));
                    // held-out clips take part only through found groups
                    // (LAB_TRANS): their own frames, never their labels
                    if (fold >= 0 && fold_of(clip) == fold && !(cluster_of && tag == "dev" && cluster_of->count(clip)))
                        continue;
                    if (cluster_of && tag == "dev")
                        if (const auto it = cluster_of->find(clip); it != cluster_of->end()) {
                            members[it->second].push_back(&set.frames[g]);
                            continue;
                        }
                }
                groups.push_back(set.frames[g]);
            }
        for (const auto& [c, ms] : members) {
            long rows = 0;
            for (const Mat* m : ms) rows += m->rows();
            MatrixRM all(rows, ms[0]->cols());
            long r = 0;
            for (const Mat* m : ms) all.middleRows(r, m->rows()) = *m, r += m->rows();
            groups.push_back(std::move(all));
        }
        return groups;
    };
    auto stats = [&](int fold) { return scatter_stats(learning_groups(fold, nullptr), pca); };
    std::vector<std::pair<int, ScatterStats>> fits;
    if (modes.find('f') != std::string::npos) fits.push_back({-1, stats(-1)});
    if (modes.find('c') != std::string::npos) fits.push_back({0, stats(0)}), fits.push_back({1, stats(1)});
    if (modes.find('s') != std::string::npos) fits.push_back({-2, stats(-2)});
    std::cerr << "stats ready\n";
    ProjectionParams pp;
    std::string post;
    while (std::cin >> pp.out_dim >> pp.within_reg >> pp.power >> post) {
        pp.ratio_cap = 0;
        pp.flat_cap = post.rfind("hcap", 0) == 0;
        if (pp.flat_cap) post = post.substr(1);
        if (post.rfind("cap", 0) == 0) {
            const auto plus = post.find('+');
            pp.ratio_cap = std::stof(post.substr(3, plus - 3));
            post = plus == std::string::npos ? "none" : post.substr(plus + 1);
        }
        std::printf("-- out %d reg %.3g power %.2f post %s cap %.0f%s\n", pp.out_dim, pp.within_reg, pp.power, post.c_str(),
                    pp.ratio_cap, pp.flat_cap ? " flat" : "");
        for (const auto& [fold, st0] : fits) {
            ScatterStats st = st0;
            // LAB_PSEUDO=N: N rounds of self-training: the learning clips are
            // grouped with the current projection and the clips of one group
            // then count as one group of frames that should match.
            const int rounds = std::getenv("LAB_PSEUDO") ? std::stoi(std::getenv("LAB_PSEUDO")) : 0;
            for (int round = 0; round < rounds; ++round) {
                const Projection p0 = solve_projection(st, pp);
                std::vector<std::size_t> learn;
                for (std::size_t i = 0; i < dev.names.size(); ++i)
                    if (fold == -1 || (fold >= 0 && fold_of(dev.names[i]) != fold)) learn.push_back(i);
                std::vector<Mat> lf;
                for (std::size_t i : learn) lf.push_back(dev.frames[i]);
                const History h = agglomerate(clip_similarity(apply(lf, p0, post)));
                double thr = suggest(h.values);
                if (const char* t = std::getenv("LAB_PSEUDO_THR")) thr = std::max(thr, std::stod(t));
                const auto groups_found = cut(h, thr);
                std::map<std::string, int> cluster_of;
                int multi = 0;
                for (std::size_t g = 0; g < groups_found.size(); ++g) {
                    multi += groups_found[g].size() > 1;
                    for (int k : groups_found[g]) cluster_of[dev.names[learn[std::size_t(k)]]] = int(g);
                }
                std::fprintf(stderr, "round %d fold %d: thr %.3f, %d groups of several clips\n", round, fold, thr, multi);
                st = scatter_stats(learning_groups(fold, &cluster_of), pca);
            }
            // LAB_TRANS=N: N rounds of adapting to the held-out batch itself,
            // without its labels: its clips are grouped with the current
            // projection (LAB_TRANS_MODE "suggest", "gap", "mnn" or "a,b":
            // a in the first round, b after it), and its frames join the
            // learning: each found group (or lone clip) as one group of
            // matching rows. LAB_TRANS_FAST=alpha keeps the learned leading
            // directions and pools the batch's covariances in them (alpha
            // per degree of freedom; LAB_TRANS_TOTAL=beta for the total,
            // LAB_TRANS_ROWS=seg for segment means instead of frames).
            const int trans = std::getenv("LAB_TRANS") ? std::stoi(std::getenv("LAB_TRANS")) : 0;
            long base_rows = 0, base_dof = 0;
            if (trans > 0)
                for (const auto& g : learning_groups(fold, nullptr)) base_rows += g.rows(), base_dof += g.rows() - 1;
            auto adapt = [&](const std::vector<Mat>& tf, const std::vector<std::string>* tnames, bool quiet) {
                ScatterStats sa = st;
                for (int round = 0; round < trans; ++round) {
                    const Projection p0 = solve_projection(sa, pp);
                    const Eigen::MatrixXd sim = clip_similarity(apply(tf, p0, post));
                    const History h = agglomerate(sim);
                    double thr = suggest(h.values);
                    std::string mode = std::getenv("LAB_TRANS_MODE") ? std::getenv("LAB_TRANS_MODE") : "suggest";
                    {  // "a,b,c": a in the first round, b in the second, ... the last one after that
                        std::vector<std::string> list;
                        std::stringstream ss(mode);
                        for (std::string m; std::getline(ss, m, ',');) list.push_back(m);
                        mode = list[std::min<std::size_t>(std::size_t(round), list.size() - 1)];
                    }
                    if (mode == "gap" && h.values.size() >= 2) {
                        std::size_t b = 0;
                        for (std::size_t i = 0; i + 1 < h.values.size(); ++i)
                            if (h.values[i] - h.values[i + 1] > h.values[b] - h.values[b + 1]) b = i;
                        thr = (h.values[b] + h.values[b + 1]) / 2;
                    }
                    if (const char* t = std::getenv("LAB_PSEUDO_THR")) thr = std::max(thr, std::stod(t));
                    auto groups_found = cut(h, thr);
                    const bool plus_mnn = mode.find("+mnn") != std::string::npos;
                    if (mode.rfind("mnn", 0) == 0 || plus_mnn) {
                        // mutual k nearest ("mnn" k = 1, "mnn2" k = 2, ...), joined transitively
                        const int kk = !plus_mnn && mode.size() > 3 ? std::stoi(mode.substr(3)) : 1;
                        const Eigen::Index n = sim.rows();
                        std::vector<std::vector<Eigen::Index>> top(static_cast<std::size_t>(n));
                        std::vector<Eigen::Index> parent(static_cast<std::size_t>(n));
                        for (Eigen::Index i = 0; i < n; ++i) {
                            parent[std::size_t(i)] = i;
                            std::vector<Eigen::Index> order;
                            for (Eigen::Index j = 0; j < n; ++j)
                                if (j != i) order.push_back(j);
                            const auto cut_at = order.begin() + std::min<std::ptrdiff_t>(kk, std::ptrdiff_t(order.size()));
                            std::partial_sort(order.begin(), cut_at, order.end(),
                                              [&](Eigen::Index x, Eigen::Index y) { return sim(i, x) > sim(i, y); });
                            top[std::size_t(i)].assign(order.begin(), cut_at);
                        }
                        std::function<Eigen::Index(Eigen::Index)> root = [&](Eigen::Index i) {
                            return parent[std::size_t(i)] == i ? i : parent[std::size_t(i)] = root(parent[std::size_t(i)]);
                        };
                        for (Eigen::Index i = 0; i < n; ++i)
                            for (Eigen::Index j : top[std::size_t(i)]) {
                                const auto& tj = top[std::size_t(j)];
                                if (std::find(tj.begin(), tj.end(), i) != tj.end()) parent[std::size_t(root(i))] = root(j);
                            }
                        if (plus_mnn)  // the cut's groups joined too
                            for (const auto& g : groups_found)
                                for (int c : g) parent[std::size_t(root(c))] = root(g[0]);
                        std::map<Eigen::Index, std::vector<int>> comp;
                        for (Eigen::Index i = 0; i < n; ++i) comp[root(i)].push_back(int(i));
                        groups_found.clear();
                        for (auto& [r, m] : comp) groups_found.push_back(m);
                    }
                    if (mode.find("+nn") != std::string::npos) {
                        // a lone clip joins the group of its nearest clip when that
                        // one stands out from every clip of the other groups
                        const double margin = std::getenv("LAB_NN_MARGIN") ? std::stod(std::getenv("LAB_NN_MARGIN")) : 0.15;
                        std::vector<int> gid(static_cast<std::size_t>(sim.rows()));
                        for (std::size_t g = 0; g < groups_found.size(); ++g)
                            for (int c : groups_found[g]) gid[std::size_t(c)] = int(g);
                        std::vector<std::pair<int, int>> moves;
                        for (std::size_t g = 0; g < groups_found.size(); ++g) {
                            if (groups_found[g].size() != 1) continue;
                            const int i = groups_found[g][0];
                            int j = -1;
                            for (int x = 0; x < int(sim.rows()); ++x)
                                if (x != i && (j < 0 || sim(i, x) > sim(i, j))) j = x;
                            if (j < 0) continue;
                            double second = -9;
                            for (int x = 0; x < int(sim.rows()); ++x)
                                if (x != i && gid[std::size_t(x)] != gid[std::size_t(j)]) second = std::max(second, sim(i, x));
                            if (sim(i, j) > 0 && sim(i, j) - second >= margin) moves.push_back({i, gid[std::size_t(j)]});
                        }
                        for (auto [i, g] : moves) {
                            groups_found[std::size_t(g)].push_back(i);
                            groups_found[std::size_t(gid[std::size_t(i)])].clear();
                        }
                        groups_found.erase(std::remove_if(groups_found.begin(), groups_found.end(),
                                                          [](const auto& g) { return g.empty(); }),
                                           groups_found.end());
                    }
                    if (!quiet) {
                        int multi = 0;
                        for (const auto& g : groups_found) multi += g.size() > 1;
                        std::fprintf(stderr, "trans round %d fold %d: thr %.3f, %d groups of several clips\n", round, fold, thr, multi);
                    }
                    if (!std::getenv("LAB_TRANS_FAST")) {
                        std::map<std::string, int> cluster_of;
                        for (std::size_t g = 0; g < groups_found.size(); ++g)
                            for (int k : groups_found[g]) cluster_of[(*tnames)[std::size_t(k)]] = int(g);
                        sa = scatter_stats(learning_groups(fold, &cluster_of), pca);
                        continue;
                    }
                    const double alpha = std::stod(std::getenv("LAB_TRANS_FAST"));
                    const bool seg = std::getenv("LAB_TRANS_ROWS") && std::string(std::getenv("LAB_TRANS_ROWS")) == "seg";
                    const bool lone = std::getenv("LAB_TRANS_LONE") != nullptr;
                    const Eigen::MatrixXf basis = st.basis.cast<float>();
                    const Eigen::RowVectorXf mu = st.mean.cast<float>();
                    std::vector<Mat> zs;
                    for (const auto& f : tf) {
                        const Mat z = (f.rowwise() - mu) * basis;
                        zs.push_back(seg ? Mat(condense(z)) : z);
                    }
                    // total covariance of the batch's rows
                    Eigen::MatrixXd tb = Eigen::MatrixXd::Zero(basis.cols(), basis.cols());
                    long tn = 0;
                    {
                        Eigen::RowVectorXd m = Eigen::RowVectorXd::Zero(basis.cols());
                        for (const auto& z : zs) m += z.colwise().sum().cast<double>(), tn += z.rows();
                        m /= double(tn);
                        for (const auto& z : zs) {
                            const Eigen::MatrixXd dv = z.cast<double>().rowwise() - m;
                            tb += dv.transpose() * dv;
                        }
                    }
                    // within covariance of the found groups: segment means
                    // against the group's mean of that segment, or frames
                    // against the group's mean frame
                    Eigen::MatrixXd wb = Eigen::MatrixXd::Zero(basis.cols(), basis.cols());
                    long dof = 0;
                    for (const auto& g : groups_found) {
                        if (g.size() < 2 && !lone) continue;
                        if (seg && g.size() >= 2) {
                            for (Eigen::Index sgm = 0; sgm < zs[0].rows(); ++sgm) {
                                Eigen::RowVectorXf m = Eigen::RowVectorXf::Zero(basis.cols());
                                for (int k : g) m += zs[std::size_t(k)].row(sgm);
                                m /= float(g.size());
                                for (int k : g) {
                                    const Eigen::RowVectorXd dv = (zs[std::size_t(k)].row(sgm) - m).cast<double>();
                                    wb += dv.transpose() * dv;
                                }
                                dof += long(g.size()) - 1;
                            }
                            continue;
                        }
                        long nr = 0;
                        Eigen::RowVectorXf m = Eigen::RowVectorXf::Zero(basis.cols());
                        for (int k : g) m += zs[std::size_t(k)].colwise().sum(), nr += zs[std::size_t(k)].rows();
                        m /= float(nr);
                        for (int k : g) {
                            const Eigen::MatrixXd dv = (zs[std::size_t(k)].rowwise() - m).cast<double>();
                            wb += dv.transpose() * dv;
                        }
                        dof += nr - 1;
                    }
                    sa = st;
                    if (dof > 0) sa.within = (double(base_dof) * st.within + alpha * wb) / (double(base_dof) + alpha * double(dof));
                    if (const char* tt = std::getenv("LAB_TRANS_TOTAL")) {
                        // the batch's total covariance pooled in, then the
                        // directions rotated so that it is diagonal again
                        const double beta = std::stod(tt);
                        const Eigen::MatrixXd t = (double(base_rows) * Eigen::MatrixXd(st.lambda.asDiagonal()) + beta * tb) /
                                                  (double(base_rows) + beta * double(tn));
                        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> te(t);
                        const Eigen::MatrixXd v = te.eigenvectors().rowwise().reverse();
                        sa.basis = st.basis * v;
                        sa.lambda = te.eigenvalues().reverse();
                        sa.within = v.transpose() * sa.within * v;
                    }
                }
                return solve_projection(sa, pp);
            };
            std::vector<Mat> fr;
            std::vector<std::string> labels, names;
            for (std::size_t i = 0; i < dev.names.size(); ++i)
                if (fold < 0 || fold_of(dev.names[i]) == fold)
                    fr.push_back(dev.frames[i]), labels.push_back(lab.at(dev.names[i])), names.push_back(dev.names[i]);
            const Projection pr = trans > 0 ? adapt(fr, &names, false) : solve_projection(st, pp);
            const char* tag = fold == -1 ? "full" : fold == -2 ? "no-dev" : fold == 0 ? "cv0" : "cv1";
            print_eval(std::string(tag) + " n=" + std::to_string(fr.size()), evaluate(apply(fr, pr, post), labels, &names));
            if (fold == -1 && other) {
                print_eval("other n=" + std::to_string(other->frames.size()),
                           evaluate(apply(other->frames, pr, post), other_labels, &other->names));
            }
            if (const char* ns = std::getenv("LAB_SUBSETS"); ns && fold >= 0) {
                // random subsets of the held-out shots: how steady the cut is
                std::vector<std::string> shots(labels.begin(), labels.end());
                std::sort(shots.begin(), shots.end());
                shots.erase(std::unique(shots.begin(), shots.end()), shots.end());
                std::mt19937 rng(7);
                const auto proj = apply(fr, pr, post);
                double sum = 0, mn = 1;
                int perfect = 0, runs = std::stoi(ns);
                std::map<int, int> failed_by_size;  // shots in the subset -> failures
                int order = 0, split = 0, split_low = 0, merged = 0;
                for (int r = 0; r < runs; ++r) {
                    std::shuffle(shots.begin(), shots.end(), rng);
                    // LAB_SUBSET_MIN / LAB_SUBSET_MAX: how many shots a batch holds (default 4 .. all)
                    const int lo = std::getenv("LAB_SUBSET_MIN") ? std::stoi(std::getenv("LAB_SUBSET_MIN")) : 4;
                    const int hi = std::getenv("LAB_SUBSET_MAX") ? std::min(int(shots.size()), std::stoi(std::getenv("LAB_SUBSET_MAX")))
                                                                 : int(shots.size());
                    const int k = std::uniform_int_distribution<int>(lo, hi)(rng);
                    std::set<std::string> keep(shots.begin(), shots.begin() + k);
                    std::vector<Mat> sf, sraw;
                    std::vector<std::string> sl, sn;
                    for (std::size_t i = 0; i < proj.size(); ++i)
                        if (keep.count(labels[i]))
                            sf.push_back(proj[i]), sl.push_back(labels[i]), sraw.push_back(fr[i]), sn.push_back(names[i]);
                    if (trans > 0) sf = apply(sraw, adapt(sraw, &sn, true), post);  // adapted to this batch alone
                    const Eval ev = evaluate(sf, sl);
                    const double f = ev.s.f1;
                    sum += f, mn = std::min(mn, f), perfect += f > 0.999;
                    if (f <= 0.999) {
                        ++failed_by_size[k];
                        // how it failed: no clean cut at all, a cut above the
                        // takes' last merge, or one below the first mixed merge
                        ++(ev.first_cross >= ev.last_within ? order
                           : ev.thr > ev.last_within      ? (ev.last_within < 0.45 ? split_low : split)
                                                          : merged);
                    }
                }
                std::printf("   subsets of %s: mean F1 %.3f min %.3f perfect %d/%d; failures by shots:", tag, sum / runs, mn,
                            perfect, runs);
                for (const auto& [k, c] : failed_by_size) std::printf(" %d:%d", k, c);
                std::printf("; no clean cut %d, cut above the takes %d (their last merge under 0.45: %d), below the first "
                            "mixed merge %d\n",
                            order, split + split_low, split_low, merged);
            }
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace ostrel::tools::desc_lab
