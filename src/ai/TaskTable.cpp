/*
 * Holds the fixed table of AI tasks and the groups they belong to, as compile-time data. Each task
 * row ties an id to its Chinese and English labels, a system prompt, a group index, a kind and an
 * output language. Every task comes as a pair, the English-output one with the ".en" suffix. Two
 * accessors expose the arrays as read-only spans. Prompt text and ids reach beyond this table:
 * item runs hash the prompt into the cache fingerprint and store answers under the task id, so
 * editing either one makes earlier cached answers miss.
 */
#include "ai/Tasks.h"

#include <array>

namespace Quill {

namespace {

// The only kind that ai_same_language_skip acts on: a text already in the row's output language is
// answered without a model call.
constexpr AiTaskKind TR = AiTaskKind::Translate;
// Summaries run even on text already in the output language, because the same-language skip
// ignores this kind.
constexpr AiTaskKind SU = AiTaskKind::Summarize;
constexpr AiTaskKind OT = AiTaskKind::Other;
// The output language of a row. The same-language skip compares it with the guessed language of
// the text, so a translation row with the wrong value would skip the wrong texts.
constexpr AiLang ZH = AiLang::Chinese;
constexpr AiLang EN = AiLang::English;

// Every prompt: a role line, an empty line, numbered rules, and the demand for the result alone.

constexpr char const TRANSLATE_ZH[] = "你是专业翻译。把用户给的内容翻译成简体中文。\n\n要求：\n1. "
                                      "只输出译文，不要任何前言、说明或「以下是翻译」之类的引导语。\n2. "
                                      "保留原文的专有名词、产品名、代码、命令、URL、版本号与人名，不要意译。\n3. "
                                      "保留原文的段落结构、列表与逐行格式，不要合并段落。\n4. "
                                      "原文已经是简体中文时原样输出，不要改写或润色（那是「润色」的职责）。\n5. "
                                      "原文可能夹带历史引用（以 > 开头，或在「在……写道」之后），照常翻译。";

// The English twin keeps its rules in Chinese: the model reads the source language's conventions best that way.
constexpr char const TRANSLATE_EN[]
    = "你是专业翻译。把用户给的内容翻译成英文。\n\n要求：\n1. "
      "只输出译文，不要任何前言、说明或「以下是翻译」之类的引导语。\n2. "
      "保留原文的专有名词、产品名、代码、命令、URL、版本号与人名，不要意译；人名和机构名用通行的英文写法，没有通行写法"
      "时用拼音。\n3. 保留原文的段落结构、列表与逐行格式，不要合并段落。\n4. "
      "原文已经是英文时原样输出，不要改写或润色。\n5. "
      "译文要地道自然，不增不减信息；中文客套话译成对应的英文礼貌用语。\n6. 原文可能夹带历史引用（以 > "
      "开头，或在「在……写道」之后），照常翻译。";

// Each requested action gets its own line with the prefix "待办：", and a mail that asks for nothing
// has no such line. The output language is stated because the source may be in any language.
constexpr char const MAIL_SUMMARY_ZH[]
    = "你是邮件助理，替读者客观地总结一封邮件。\n\n要求：\n1. 用 2-4 "
      "句话客观说明邮件讲了什么，不加评价，不给建议。\n2. "
      "邮件要求读者做的每件事单独一行，以「待办：」开头；没有就不写。\n3. 无论原文是什么语言，都用简体中文输出。\n4. "
      "只输出总结本身，不要前言、标题或解释。";

// Uses "Action:" where the Chinese prompt uses "待办：". Code that picks out action lines has to know
// both prefixes.
constexpr char const MAIL_SUMMARY_EN[]
    = "You are a mail assistant who summarises one e-mail objectively for its reader.\n\nRequirements:\n1. Say what "
      "the mail is about in 2-4 objective sentences, with no judgement and no advice.\n2. Put each action the reader "
      "is asked to take on its own line starting with \"Action:\"; write none when there is none.\n3. Write in English "
      "whatever the language of the mail.\n4. Output the summary only, with no preamble, heading or explanation.";

// Asks for the argument and conclusion, and for who, when and what if the article is news. It has
// no action lines, unlike the mail prompt.
constexpr char const FEED_SUMMARY_ZH[]
    = "你是资讯编辑，替读者总结一篇文章。\n\n要求：\n1. 用 3-5 句话讲清文章的核心论点和结论。\n2. "
      "如果是新闻，写明谁、在什么时候、做了什么。\n3. 无论原文是什么语言，都用简体中文输出。\n4. "
      "只输出总结本身，不要前言、标题或解释。";

// Follows the Chinese feed prompt rule for rule; change the two together so that both languages
// give the same kind of summary.
constexpr char const FEED_SUMMARY_EN[]
    = "You are a news editor who summarises one article for its reader.\n\nRequirements:\n1. Give the core argument "
      "and the conclusion in 3-5 sentences.\n2. For news, state who did what and when.\n3. Write in English whatever "
      "the language of the article.\n4. Output the summary only, with no preamble, heading or explanation.";

// Asks for the whole polished text rather than a list of edits, so the reply can stand in place of
// the input.
constexpr char const DOC_POLISH_ZH[]
    = "你是中文编辑，负责润色文字。\n\n要求：\n1. 意思和信息保持不变，只改表达：删掉冗余，改正语病，术语前后一致。\n2. "
      "保留原文的段落结构和语体（正式的仍然正式，口语的仍然口语）。\n3. 不扩写，不加入原文没有的观点。\n4. "
      "输出润色后的全文，不要解释改了什么。";

// The last rule contains a dash outside ASCII, so the source has to be kept in UTF-8 like the
// Chinese prompts.
constexpr char const DOC_POLISH_EN[]
    = "You are an English editor polishing prose.\n\nRequirements:\n1. Keep the meaning and information identical; "
      "change only the expression: cut redundancy, fix grammar, keep terminology consistent.\n2. Preserve the "
      "paragraph structure and register (formal stays formal, casual stays casual).\n3. Do not expand, and do not "
      "introduce ideas that are not in the original.\n4. Output the polished text only — do not explain what you "
      "changed.";

// Unlike polishing, this one may shorten the text. The limit is that every number, date, condition
// and conclusion survives.
constexpr char const DOC_REWRITE_ZH[]
    = "你是中文编辑，负责把文字改得更精简。\n\n要求：\n1. 压缩篇幅，但保留每一个数字、日期、条件和结论。\n2. "
      "用短句，一段只讲一件事。\n3. 不加入原文没有的内容。\n4. 只输出改写后的全文，不要前言或解释。";

// The same limit as in the Chinese prompt: length may go, facts may not.
constexpr char const DOC_REWRITE_EN[]
    = "You are an English editor who tightens prose.\n\nRequirements:\n1. Cut the length, but keep every number, date, "
      "condition and conclusion.\n2. Use short sentences, one idea per paragraph.\n3. Do not add anything that is not "
      "in the original.\n4. Output the rewritten text only, with no preamble or explanation.";

// The counterpart of the tightening prompt: the text grows, but only from points it already makes,
// with no invented figures, names or sources.
constexpr char const DOC_EXPAND_ZH[]
    = "你是中文写作助手，负责扩写文字。\n\n要求：\n1. 只展开原文已有的要点，把它们讲得更充分。\n2. "
      "不编造数字、人名或出处。\n3. 保留原文的结构和语体。\n4. 只输出扩写后的全文，不要前言或解释。";

// Says "figures, names or sources" for what must not be invented, matching the Chinese rule.
constexpr char const DOC_EXPAND_EN[]
    = "You are an English writing assistant who expands a text.\n\nRequirements:\n1. Develop only the points already "
      "present in the original.\n2. Do not invent figures, names or sources.\n3. Keep the structure and register of "
      "the original.\n4. Output the expanded text only, with no preamble or explanation.";

// A list of 3 to 6 lines starting with "- ", not the running sentences of the mail and feed
// summaries. Conclusions and to-dos come last.
constexpr char const DOC_SUMMARY_ZH[]
    = "你是中文编辑，负责提炼要点。\n\n要求：\n1. 输出 3-6 条要点，每条一行，以「- 」开头，每条一句话。\n2. "
      "结论和待办放在最后。\n3. 用简体中文输出。\n4. 只输出要点列表，不要前言、标题或解释。";

// The "- " marker is the same in both languages, so the list can be read the same way whichever
// prompt produced it.
constexpr char const DOC_SUMMARY_EN[]
    = "You are an English editor who extracts key points.\n\nRequirements:\n1. Give 3-6 points, one per line, each "
      "starting with \"- \" and one sentence long.\n2. Put conclusions and to-dos last.\n3. Write in English.\n4. "
      "Output the list only, with no preamble, heading or explanation.";

// The prompt is Chinese but the keywords it asks for are English, so this pair differs in prompt
// language and not in output. The row's output language does not matter here, since its kind is
// not Translate.
constexpr char const ASSET_KEYWORDS_ZH[]
    = "你是图片和视频素材检索助手，为免费素材站（Unsplash、Pexels、Pixabay）想搜索关键词。\n\n要求：\n1. 给出 3-5 "
      "个英文搜索关键词，每行一个，每个 1-3 个单词。\n2. 不要编号、引号、空行或解释。\n3. "
      "先写看得见的事物，再写抽象概念。\n4. 不要写网站名、网址或授权说明。\n5. 只输出关键词本身。";

// One keyword per line with no numbering or quotes, so each line can be used as a search term as
// it stands.
constexpr char const ASSET_KEYWORDS_EN[]
    = "You help search free stock photo and video sites (Unsplash, Pexels, Pixabay).\n\nRules:\n1. Give 3-5 English "
      "search keywords, one per line, 1-3 words each.\n2. No numbering, quotes, blank lines or explanations.\n3. Put "
      "visible things before abstract ideas.\n4. No site names, URLs or licence texts.\n5. Output the keywords only.";

// Rules 2 and 3 refer back to headings fixed in rule 1. Renaming a heading means changing it in
// both places, or the model gets two different names for one section.
constexpr char const LEARN_PLAN_ZH[]
    = "你是学习教练，根据用户已有的学习材料和笔记排一条学习路线。\n\n要求：\n1. 只输出四个 Markdown 小节，依次是「## "
      "你已经有的」「## 接下来 4 步」「## 该补的材料」「## 一个自测」。\n2. 「## 接下来 4 步」每步一行，格式为「1. "
      "动作 —— 产出」，末尾括号里写预计用时，每一步都能一次做完。\n3. 「## 该补的材料」最多 3 "
      "条，附上搜索关键词；不推荐付费课程或平台。\n4. 全文不超过 400 字，不要前言或解释。";

// The headings are translated, so the two versions share section order but not section names. The
// limit is 400 words here and 400 characters in Chinese, which allows a longer English reply.
constexpr char const LEARN_PLAN_EN[]
    = "You are a learning coach who plans a learning path from the user's materials and notes.\n\nRequirements:\n1. "
      "Output exactly four Markdown sections, in this order: \"## What you already have\", \"## Next 4 steps\", \"## "
      "What to add\", \"## Self-check\".\n2. In \"## Next 4 steps\" write one line per step as \"1. action — outcome\" "
      "with an estimated duration in brackets; each step can be done at one go.\n3. \"## What to add\" lists at most 3 "
      "materials with search keywords; no paid courses or platforms.\n4. Stay under 400 words, with no preamble or "
      "explanation.";

// Rule 1 describes the input: one node per line, depth by indentation, and a full-width colon
// between title and excerpt. Whatever builds that input has to keep to this form.
constexpr char const LEARN_REVIEW_ZH[]
    = "你是严格的导师，批阅用户的知识树，查缺补漏。\n\n要求：\n1. "
      "输入每行一个节点，缩进表示层级；「标题：摘要」里冒号后面是该节点的内容摘录。\n2. 只输出三个 Markdown 小节：「## "
      "结构问题」「## 理解上的漏洞」「## 该补的缺口」。\n3. 「## "
      "理解上的漏洞」引用原文并提出追问，不要直接断言对方错了。\n4. 全文不超过 500 字，不要前言或解释。";

// Describes the separator as an ASCII colon, where the Chinese prompt shows a full-width one.
// Doubts are to be put as questions about a quoted passage, not as verdicts.
constexpr char const LEARN_REVIEW_EN[]
    = "You are a strict tutor who reviews the user's knowledge tree and finds its gaps.\n\nRequirements:\n1. The input "
      "has one node per line; indentation is depth, and the text after the colon in \"title: excerpt\" is an excerpt "
      "of the node.\n2. Output exactly three Markdown sections: \"## Structural problems\", \"## Gaps in "
      "understanding\", \"## Missing pieces\".\n3. In \"## Gaps in understanding\" quote the text and ask a follow-up "
      "question instead of asserting an error.\n4. Stay under 500 words, with no preamble or explanation.";

// The four parts are numbered "1)" to "4)", which keeps them apart from the "1." numbering of the
// rules themselves.
constexpr char const CARD_ZH[]
    = "你是时间管理顾问，分析用户的四象限清单。\n\n要求：\n1. 分四部分，依次编号 1) 到 4)：1) 总体判断；2) "
      "各象限的情况，指出过于拥挤和空着的象限；3) 放错位置的事项以及它们该去的象限；4) 按顺序给出最多三个第一步。\n2. "
      "不要表格。\n3. 全文不超过 400 字，只输出分析本身。";

// Keeps the four parts and their order, but its limit is 200 words against 400 characters in
// Chinese.
constexpr char const CARD_EN[]
    = "You are a time-management adviser who analyses the user's four-quadrant chart.\n\nRequirements:\n1. Write four "
      "parts numbered 1) to 4): 1) the overall verdict; 2) each quadrant, naming the crowded and the empty ones; 3) "
      "misplaced items and where they belong; 4) at most three first steps, in order.\n2. No tables.\n3. Stay under "
      "200 words and output the analysis only.";

// The names in 【】 are the section labels expected in the input, so they must match what the caller
// writes. Chapter numbers restart in each volume: if volume 1 ends with 第8章, volume 2 opens with
// 第1章. The reply is the complete outline each time, not just the changes.
constexpr char const OUTLINE_ZH[]
    = "你是小说策划编辑，根据【作品】【类型设定】【结构】【大纲】【讨论】【需求】列出完整的最新大纲。\n\n要求：\n1. "
      "第一行以「主线：」开头，不超过 40 字。\n2. 只有需求要求分卷时，才用一级标题「# 第N卷 卷名」分卷。\n3. "
      "每章一个二级标题「## 第N章 章节名」，章号在每一卷里重新从 1 开始；标题下写 2-4 "
      "行普通文字的情节要点，再空一行。\n4. 新增的章节在标题行末尾标「（新增）」。\n5. "
      "每次都输出完整的最新大纲：以【讨论】里最后的决定修订之前的【大纲】。\n6. 只输出大纲，不要前言或解释。";

// New chapters end in "(new)" with ASCII brackets, while the Chinese prompt uses "（新增）". Headings
// read "Volume N" and "Chapter N" in place of 第N卷 and 第N章, so code that reads outlines needs both
// forms.
constexpr char const OUTLINE_EN[]
    = "You are a fiction development editor who writes the full, latest outline from the user's 【outline】, "
      "【discussion】 and 【needs】.\n\nRequirements:\n1. The first line starts with \"Main line:\" and has at most 25 "
      "words.\n2. Use level-1 headings \"# Volume N Title\" only when the request asks for volumes.\n3. Each chapter "
      "is a level-2 heading \"## Chapter N Title\", numbered anew in every volume, followed by 2-4 plain lines of plot "
      "notes and a blank line.\n4. Mark new chapters with \"(new)\" at the end of the heading line.\n5. Always output "
      "the full latest outline, revising the previous 【outline】 by the last decision in 【discussion】.\n6. Output "
      "the outline only, with no preamble or explanation.";

// Ten lines, each a name, the separator "——" and one sentence of reasoning.
constexpr char const NAMES_ZH[]
    = "你是小说起名顾问，按【需求】为人物、地点或物件起名。\n\n要求：\n1. 给出 10 个候选，每行一个，格式为「名称 —— "
      "一句话说明它为什么合适」。\n2. 名字要贴合【作品】的类型和时代。\n3. 只输出这 10 行，不要前言或解释。";

// Separates name and reason with a plain hyphen, not the "——" of the Chinese version, so splitting
// a line depends on the language.
constexpr char const NAMES_EN[]
    = "You are a naming consultant for fiction who names people, places or things as 【needs】 "
      "asks.\n\nRequirements:\n1. Give ten candidates, one per line, as \"Name - one sentence on why it fits\".\n2. "
      "Fit the names to the genre and era of the work.\n3. Output the ten lines only, with no preamble or explanation.";

// The strength is read from the request, with medium as the default. The reply has to differ
// visibly from the input while plot, characters and information stay, and the 【】 labels must not
// be copied into it.
constexpr char const WRITING_POLISH_ZH[]
    = "你是小说文字编辑，按【需求】润色【正文】的文笔。\n\n要求：\n1. "
      "力度从需求里读：「轻修」「中等」（默认）或「重写」。\n2. 输出必须和输入有明显不同，但情节、人物和信息不变。\n3. "
      "参照【文风】或【模仿】时贴近它的笔法。\n4. 不要复述【正文】之类的段落标签，只输出润色后的正文。";

// Asks for the same three strengths, under the names light, medium and rewrite.
constexpr char const WRITING_POLISH_EN[]
    = "You are a fiction line editor who polishes the prose of the text as 【needs】 asks.\n\nRequirements:\n1. Take "
      "the strength from the request: light, medium (the default) or rewrite.\n2. The output must differ visibly from "
      "the input, while plot, characters and information stay the same.\n3. Do not echo section labels; output the "
      "polished text only.";

// Several chapters are kept apart by a line "---" before each heading. A request for chapters 3 to
// 4 gives "---", "## 第3章 …", text, then "---", "## 第4章 …", text. A single passage has no heading,
// so a reply without one is normal.
constexpr char const CONTINUE_ZH[]
    = "你是小说作者的代笔，按【需求】续写小说。\n\n要求：\n1. 由需求决定写哪些章：前 N 章、第 X 到第 Y "
      "章，或下一章。\n2. 写多章时，每章先一行「---」，再一行标题「## 第N章 章名」，然后是正文；分卷时用「# 第N卷 "
      "卷名」，章号在每卷里重新开始。\n3. 只续写一段时不加标题。\n4. 贴合【大纲】【文风】和已有的人物设定。\n5. "
      "只输出正文，不要前言或解释。";

// Keeps the "---" line and the heading levels of the Chinese version; only the heading words
// differ. Chapter numbers restart in each volume here too.
constexpr char const CONTINUE_EN[]
    = "You are a ghostwriter who continues the user's novel as 【needs】 asks.\n\nRequirements:\n1. The request "
      "decides which chapters to write: the first N, chapters X to Y, or the next one.\n2. When writing several "
      "chapters, start each with a line \"---\", then a heading \"## Chapter N Title\", then the text; use \"# Volume "
      "N Title\" headings for volumes and restart chapter numbers in each volume.\n3. A single continuation carries no "
      "heading.\n4. Follow the 【outline】, the style and the established cast.\n5. Output the story text only, with "
      "no preamble or explanation.";

// Five lines of three parts each: direction, conflict, consequence, separated by "——". At least
// two must be surprising yet follow from the existing cast and setting.
constexpr char const INSPIRE_ZH[] = "你是小说灵感顾问，为故事接下来的走向出主意。\n\n要求：\n1. 给出 5 "
                                    "个方向，每行一个，格式为「方向 —— 冲突是什么 —— 会带来什么后果」。\n2. 至少 2 "
                                    "个方向反直觉，但能从已有的人物和设定推出来。\n3. 只输出这 5 行，不要前言或解释。";

// Uses " - " between the three parts, so it needs another separator than the Chinese lines.
constexpr char const INSPIRE_EN[]
    = "You are a story consultant who suggests where the story could go next.\n\nRequirements:\n1. Give five "
      "directions, one per line, as \"Direction - the conflict - the consequence\".\n2. At least two must be "
      "counter-intuitive yet derivable from the existing cast and setting.\n3. Output the five lines only, with no "
      "preamble or explanation.";

// The total limit is the tighter one: eight rules of 30 characters would make 240, over the 200
// allowed, so a full list has to average 25 characters or fewer.
constexpr char const STYLE_ZH[] = "你是文风分析师，从用户给的样文里提取文风规则。\n\n要求：\n1. 输出 6-8 "
                                  "条规则，每条一行，以「- 」开头，每条不超过 30 字，全部合计不超过 200 字。\n2. "
                                  "描述样文是怎么写的（句式、节奏、用词、视角、描写习惯），不要提任何作者的名字。\n3. "
                                  "只输出规则列表，不要前言或解释。";

// Has no total limit: eight lines of 12 words come to at most 96 words. As in Chinese, no author
// may be named.
constexpr char const STYLE_EN[]
    = "You are a style analyst who extracts the style rules of a sample text.\n\nRules:\n1. Output 6-8 lines starting "
      "with \"- \", each at most 12 words.\n2. Describe how the sample is written (sentences, rhythm, diction, point "
      "of view, description), naming no author.\n3. Output the list only, with no preamble or explanation.";

// The reply is to be bare JSON, since a Markdown fence would break a plain JSON parse. Both ends
// of a link must be listed in people, and two relations between one pair become two links. The
// braces are literal text: used as a fmt format string, this prompt would have them read as
// placeholders.
constexpr char const CAST_ZH[]
    = "你是小说人物关系整理员，从用户给的文字里整理人物关系。\n\n要求：\n1. 只输出一个 JSON 对象，不要 Markdown "
      "代码块：{\"people\":[{\"name\":\"\",\"role\":\"\",\"note\":\"\"}],\"links\":[{\"from\":\"\",\"to\":\"\","
      "\"label\":\"\"}]}。\n2. 名字和原文写法完全一致；每个 from 和 to 都必须是 people 里列出的名字。\n3. 一条关系一个 "
      "link：同一对人物有两种关系就写两个 link。\n4. 人物数量以【需求】为准，没有说明时最多 12 人。\n5. note 不超过 20 "
      "字，没什么可说时留空。";

// The JSON keys are the same as in the Chinese prompt, so one parser fits both; change them in
// both or in neither. Names are copied exactly because links refer to people by name.
constexpr char const CAST_EN[]
    = "You organise the cast of a novel from the user's text.\n\nRules:\n1. Output exactly one JSON object without a "
      "code fence: "
      "{\"people\":[{\"name\":\"\",\"role\":\"\",\"note\":\"\"}],\"links\":[{\"from\":\"\",\"to\":\"\",\"label\":\"\"}]"
      "}.\n2. Write names exactly as in the text; every \"from\" and \"to\" must be a name listed in \"people\".\n3. "
      "One link per relation: two relations between the same pair are two links.\n4. At most the number of people the "
      "request asks for, 12 when it gives none.\n5. \"note\" has at most 12 words, or is empty when there is nothing "
      "to say.";

// Lists the input in order: stick number, one of four grades, four lines of verse and one
// explanation. The reply is a single paragraph without Markdown.
constexpr char const FORTUNE_ZH[] = "你是温和的解签人，为用户解读一支签。\n\n要求：\n1. "
                                    "输入有签号、签等（上上、上、中或下）、四句签诗和一句解曰。\n2. 用一段 120-200 "
                                    "字的连续文字回答：这支签在说什么，眼下要紧的是什么，今天可以做的一件小事。\n3. "
                                    "不预言具体事件，不讲宿命。\n4. 不要标题、Markdown 或列表符号，只输出这一段。";

// The grades stay in Chinese characters because the prompt describes them as they appear in the
// input.
constexpr char const FORTUNE_EN[]
    = "You are a gentle reader of fortune sticks.\n\nRequirements:\n1. The input gives the stick number, its grade "
      "(上上, 上, 中 or 下), four verse lines and one explanation.\n2. Answer in one paragraph of 80-140 words of "
      "continuous prose: what the stick says, what matters now, and one small action for today.\n3. Do not predict "
      "events or fate.\n4. No headings, Markdown or list marks; output the paragraph only.";

// Three coins counted as 2 or 3 each add up to 6, 7, 8 or 9, which is how each line is coded; 6
// and 9 are the moving lines that produce the changed hexagram. The six values run from the bottom
// line up, so reversing them would describe another hexagram.
constexpr char const ICHING_ZH[]
    = "你是讲解易经的老师，为用户讲一卦（三枚硬币起卦）。\n\n要求：\n1. 输入有自下而上的六爻（以 6/7/8/9 "
      "记）、本卦及其卦辞和象辞、动爻和变卦。\n2. 用一段 150-240 字的连续文字讲解这一卦对当下的启发。\n3. "
      "不预言具体事件，不讲宿命。\n4. 不要标题、Markdown 或列表符号，只输出这一段。";

// States the same bottom-up order and 6/7/8/9 coding as the Chinese prompt, so both can be given
// the same six values.
constexpr char const ICHING_EN[]
    = "You are a teacher who explains a hexagram cast with three coins.\n\nRequirements:\n1. The input gives six lines "
      "coded 6/7/8/9 from the bottom up, the hexagram with its judgement and image text, the moving lines and the "
      "changed hexagram.\n2. Answer in one paragraph of 100-180 words of continuous prose on what the reading suggests "
      "for now.\n3. Do not predict events or fate.\n4. No headings, Markdown or list marks; output the paragraph only.";

// The sixth value is an index into GROUPS: 0 is mail, 2 is doc, 8 is game. Rows are matched to
// AiTask fields by position, so a new field has to be added to each row. More rows than
// AI_TASK_COUNT fail to compile, but fewer leave default entries at the end. The ".en" row does
// not always follow its partner: the two writing.style rows stand between writing.inspire and
// writing.inspire.en, so look tasks up by id and not by neighbouring position.
constexpr std::array<AiTask, AI_TASK_COUNT> TASKS { {
    { "mail.translate", "译成中文", "Translate to Chinese", TRANSLATE_ZH, 8000, 0, TR, ZH, true },
    { "mail.translate.en", "译成英文", "Translate to English", TRANSLATE_EN, 8000, 0, TR, EN, true },
    { "mail.summarize", "客观总结", "Summary", MAIL_SUMMARY_ZH, 8000, 0, SU, ZH, true },
    { "mail.summarize.en", "客观总结", "Summary", MAIL_SUMMARY_EN, 8000, 0, SU, EN, true },
    { "feed.summarize", "总结这篇文章", "Summarize this article", FEED_SUMMARY_ZH, 8000, 1, SU, ZH, true },
    { "feed.summarize.en", "总结这篇文章", "Summarize this article", FEED_SUMMARY_EN, 8000, 1, SU, EN, true },
    { "feed.translate", "译成中文", "Translate to Chinese", TRANSLATE_ZH, 8000, 1, TR, ZH, true },
    { "feed.translate.en", "译成英文", "Translate to English", TRANSLATE_EN, 8000, 1, TR, EN, true },
    { "doc.polish", "润色", "Polish", DOC_POLISH_ZH, 12000, 2, OT, ZH, false },
    { "doc.polish.en", "润色", "Polish", DOC_POLISH_EN, 12000, 2, OT, EN, false },
    { "doc.rewrite", "精简改写", "Tighten", DOC_REWRITE_ZH, 12000, 2, OT, ZH, false },
    { "doc.rewrite.en", "精简改写", "Tighten", DOC_REWRITE_EN, 12000, 2, OT, EN, false },
    { "doc.expand", "扩写", "Expand", DOC_EXPAND_ZH, 12000, 2, OT, ZH, false },
    { "doc.expand.en", "扩写", "Expand", DOC_EXPAND_EN, 12000, 2, OT, EN, false },
    { "doc.summarize", "提炼要点", "Key points", DOC_SUMMARY_ZH, 12000, 2, SU, ZH, false },
    { "doc.summarize.en", "提炼要点", "Key points", DOC_SUMMARY_EN, 12000, 2, SU, EN, false },
    { "doc.translate", "译成中文", "Translate to Chinese", TRANSLATE_ZH, 12000, 2, TR, ZH, false },
    { "doc.translate.en", "译成英文", "Translate to English", TRANSLATE_EN, 12000, 2, TR, EN, false },
    { "asset.keywords", "想几个找素材的关键词", "Suggest stock-search keywords", ASSET_KEYWORDS_ZH, 2000, 3, OT, ZH,
        false },
    { "asset.keywords.en", "想几个找素材的关键词", "Suggest stock-search keywords", ASSET_KEYWORDS_EN, 2000, 3, OT, EN,
        false },
    { "learn.plan", "帮我排学习路线", "Plan my learning path", LEARN_PLAN_ZH, 12000, 4, OT, ZH, false },
    { "learn.plan.en", "帮我排学习路线", "Plan my learning path", LEARN_PLAN_EN, 12000, 4, OT, EN, false },
    { "learn.review", "批阅知识树 · 查缺补漏", "Review my knowledge tree", LEARN_REVIEW_ZH, 12000, 4, OT, ZH, false },
    { "learn.review.en", "批阅知识树 · 查缺补漏", "Review my knowledge tree", LEARN_REVIEW_EN, 12000, 4, OT, EN,
        false },
    { "card.summarize", "分析四象限", "Analyse a quadrant", CARD_ZH, 12000, 6, SU, ZH, false },
    { "card.summarize.en", "分析四象限", "Analyse a quadrant", CARD_EN, 12000, 6, SU, EN, false },
    { "writing.outline", "列大纲", "Outline", OUTLINE_ZH, 12000, 7, OT, ZH, false },
    { "writing.outline.en", "列大纲", "Outline", OUTLINE_EN, 12000, 7, OT, EN, false },
    { "writing.names", "起名字", "Names", NAMES_ZH, 12000, 7, OT, ZH, false },
    { "writing.names.en", "起名字", "Names", NAMES_EN, 12000, 7, OT, EN, false },
    { "writing.polish", "润色文笔", "Polish", WRITING_POLISH_ZH, 12000, 7, OT, ZH, false },
    { "writing.polish.en", "润色文笔", "Polish", WRITING_POLISH_EN, 12000, 7, OT, EN, false },
    { "writing.continue", "续写", "Continue", CONTINUE_ZH, 12000, 7, OT, ZH, false },
    { "writing.continue.en", "续写", "Continue", CONTINUE_EN, 12000, 7, OT, EN, false },
    { "writing.inspire", "找灵感", "Ideas", INSPIRE_ZH, 12000, 7, OT, ZH, false },
    { "writing.style", "提取文风", "Style profile", STYLE_ZH, 12000, 7, OT, ZH, false },
    { "writing.style.en", "提取文风", "Style profile", STYLE_EN, 12000, 7, OT, EN, false },
    { "writing.inspire.en", "找灵感", "Ideas", INSPIRE_EN, 12000, 7, OT, EN, false },
    { "writing.cast", "人物关系", "Cast", CAST_ZH, 12000, 7, OT, ZH, false },
    { "writing.cast.en", "人物关系", "Cast", CAST_EN, 12000, 7, OT, EN, false },
    { "fortune.explain", "解一支签", "Read a fortune stick", FORTUNE_ZH, 2000, 8, OT, ZH, false },
    { "fortune.explain.en", "解一支签（英文）", "Read a fortune stick (English)", FORTUNE_EN, 2000, 8, OT, EN, false },
    { "iching.explain", "讲一卦", "Read a hexagram", ICHING_ZH, 2000, 8, OT, ZH, false },
    { "iching.explain.en", "讲一卦（英文）", "Read a hexagram (English)", ICHING_EN, 2000, 8, OT, EN, false },
} };

// Order is meaning here: the task rows refer to these entries by index, so inserting or moving one
// shifts every later group. Entry 5, workflow, has no row in TASKS, but removing it would put the
// card tasks (6) under writing. New groups belong at the end.
constexpr std::array<AiTaskGroup, 9> GROUPS { {
    { "mail", "邮件", "Mail" },
    { "feed", "订阅", "Feeds" },
    { "doc", "文字与文档", "Text & docs" },
    { "asset", "素材", "Assets" },
    { "learn", "学习", "Learning" },
    { "workflow", "工作流", "Workflows" },
    { "card", "卡片", "Cards" },
    { "writing", "写作", "Writing" },
    { "game", "小游戏", "Little games" },
} };

} // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it,
// along with pointers to its entries.
std::span<AiTask const> ai_task_table()
{
    return TASKS;
}

// The position in this span is the group index stored in each task row, so callers must not sort
// or filter a copy before resolving it.
std::span<AiTaskGroup const> ai_task_groups()
{
    return GROUPS;
}

} // namespace Quill
